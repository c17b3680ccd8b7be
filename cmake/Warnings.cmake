# Compiler flags shared by every target of the tree: warnings as errors, the
# release size options, and the sanitizer switch.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Werror)
add_compile_options(-ffunction-sections -fdata-sections)

if(TAVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Link options for the shipped programs: the board has only a C library, and
# unused sections are dropped.
set(TAVRIN_PROGRAM_LINK_OPTIONS -static-libstdc++ -static-libgcc -Wl,--gc-sections)
