// Consistency checks that stay on in every build.
//
// A failed check means a breach of an internal contract (a block released
// twice, a damaged pool), never bad outside input: the program stops at once
// with a diagnostic naming the source unit, the operation and the condition.
#pragma once

[[noreturn]] void check_failed(const char* source, const char* operation, const char* condition);

#define TAVRIN_CHECK(cond, source, operation)                  \
  do {                                                         \
    if (!(cond)) check_failed((source), (operation), #cond);   \
  } while (0)
