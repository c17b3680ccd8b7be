# Compiler flags of the tree's own targets: warnings as errors and the
# release size options, set per target (tavrin_apply_target_flags, called at
# the end of the top-level CMakeLists) so that third-party code built in the
# tree (GoogleTest from its sources in the cross tree) keeps its own flags.
# The sanitizer switch is a property of the whole build: every object of a
# sanitized program must carry it.
set(TAVRIN_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Werror)
set(TAVRIN_SECTION_FLAGS -ffunction-sections -fdata-sections)

if(TAVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Link options for the shipped programs: the board has only a C library, and
# unused sections are dropped.
set(TAVRIN_PROGRAM_LINK_OPTIONS -static-libstdc++ -static-libgcc -Wl,--gc-sections)

# Gives every compiled target defined under dir (and its subdirectories
# within the source tree) the warning and section flags.
function(tavrin_apply_target_flags dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE ${TAVRIN_WARNING_FLAGS} ${TAVRIN_SECTION_FLAGS})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${sub}" NORMALIZE inside)
    if(inside)
      tavrin_apply_target_flags("${sub}")
    endif()
  endforeach()
endfunction()
