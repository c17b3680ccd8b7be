// The service's host names and the public DNS servers that the daemon knows
// by itself.
//
// Every name here is a built-in default under the reserved test domain
// tavrin.test, and each can be replaced without a rebuild: by a
// configuration key where one exists (api_server, note_server,
// fe_server_list) and by an environment setting (below) for the rest, so
// that tests and closed networks never reach a real host. The settings are
// read when a name is asked for; an empty setting counts as absent.
//
//   TAVRIN_API_HOST      default web API host          api.tavrin.test
//   TAVRIN_UID_HOST      plain UID service host         uid.tavrin.test
//   TAVRIN_NOTE_HOST     default notification host      notify.tavrin.test
//   TAVRIN_WEB_DOMAIN    the service's web domain       tavrin.test
//   TAVRIN_WEB_SITE      the service's web site host    www.tavrin.test
//   TAVRIN_DNS_SERVERS   built-in DNS client's servers  8.8.8.8,8.8.4.4
//                        ("A,B"; one address serves both)
#pragma once

inline constexpr char kDefaultApiHost[] = "api.tavrin.test";
inline constexpr char kDefaultUidHost[] = "uid.tavrin.test";
inline constexpr char kDefaultNoteHost[] = "notify.tavrin.test";
inline constexpr char kDefaultWebDomain[] = "tavrin.test";
inline constexpr char kDefaultWebSite[] = "www.tavrin.test";
inline constexpr char kDefaultDnsPrimary[] = "8.8.8.8";
inline constexpr char kDefaultDnsSecondary[] = "8.8.4.4";

const char* web_api_host();
const char* web_uid_host();
const char* web_note_host();
const char* web_domain();
const char* web_site_host();
// The server of the built-in DNS client: index 0 the primary (attempts 1
// and 3), 1 the secondary (attempt 2). Dotted IPv4 text.
const char* web_dns_server(int index);
