// Opens the store that a --registry text names: a PostgreSQL connection URL
// (postgresql://... or postgres://..., lab_store_pg.h) or else the path of
// an SQLite database file (lab_store_sqlite.h), created when missing. Every
// command that takes --registry opens it here, so each works on both.
#pragma once

#include <memory>
#include <string>

#include "store/lab_store.h"

// Whether text names a PostgreSQL database rather than a file.
bool lab_store_is_url(const std::string& text);
// nullptr with a reason (never holding a password from the URL) on failure.
std::unique_ptr<LabStore> lab_store_open_any(const std::string& text, std::string& error);
