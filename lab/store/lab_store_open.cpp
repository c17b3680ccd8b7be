// Picks the store's back-end by the --registry text. See lab_store_open.h.
#include "store/lab_store_open.h"

#include "store/lab_store_sqlite.h"

bool lab_store_is_url(const std::string& text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::unique_ptr<LabStore> lab_store_open_any(const std::string& text, std::string& error) {
  if (lab_store_is_url(text)) {
    error = "this tavrin-lab is built without PostgreSQL";
    return nullptr;
  }
  return lab_store_open(text, error);
}
