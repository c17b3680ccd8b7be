// Picks the store's back-end by the --registry text. See lab_store_open.h.
#include "store/lab_store_open.h"

#include "store/lab_store_sqlite.h"
#ifdef TAVRIN_LAB_PG
#include "store/lab_store_pg.h"
#endif

bool lab_store_is_url(const std::string& text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::unique_ptr<LabStore> lab_store_open_any(const std::string& text, std::string& error) {
  if (lab_store_is_url(text)) {
#ifdef TAVRIN_LAB_PG
    return lab_pg_store_open(text, error);
#else
    error = "this tavrin-lab is built without PostgreSQL";
    return nullptr;
#endif
  }
  return lab_store_open(text, error);
}
