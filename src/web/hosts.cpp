// Built-in host names and their environment overrides. See hosts.h.
#include "web/hosts.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace {

const char* setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

const char* web_api_host() { return setting("TAVRIN_API_HOST", kDefaultApiHost); }
const char* web_uid_host() { return setting("TAVRIN_UID_HOST", kDefaultUidHost); }
const char* web_note_host() { return setting("TAVRIN_NOTE_HOST", kDefaultNoteHost); }
const char* web_domain() { return setting("TAVRIN_WEB_DOMAIN", kDefaultWebDomain); }
const char* web_site_host() { return setting("TAVRIN_WEB_SITE", kDefaultWebSite); }

const char* web_dns_server(int index) {
  const char* list = std::getenv("TAVRIN_DNS_SERVERS");
  if (list == nullptr || list[0] == '\0') return index == 0 ? kDefaultDnsPrimary : kDefaultDnsSecondary;
  // "A,B": the part before the comma is the primary, the part after it the
  // secondary; without a comma one server takes both places.
  static std::array<char, 64> part;
  const char* comma = std::strchr(list, ',');
  const char* start = list;
  size_t length = std::strlen(list);
  if (comma != nullptr) {
    if (index == 0) {
      length = static_cast<size_t>(comma - list);
    } else {
      start = comma + 1;
      length = std::strlen(start);
    }
  }
  if (length >= part.size()) length = part.size() - 1;
  std::memcpy(part.data(), start, length);
  part[length] = '\0';
  return part.data();
}
