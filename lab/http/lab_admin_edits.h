// The admin interface's edits of the registry while serve runs: a device,
// an account or a project added, changed or removed, and the JSON bodies
// that ask for them. The routes (lab_admin.cpp) read a body with the
// parsers here and call the edits, which take the server's lock.
//
// An edit follows the edit commands exactly (same refusals, same --replace
// semantics; lab_store.h says what each keeps): it is one transaction of
// the store, and once that is committed the registry is loaded again from
// the store and handed to the service (lab_service_apply_changes), which
// drops the peers of a device or an account that is gone. A lab without a
// store (the tests) changes its registry in memory the same way. Each edit
// that changed something prints one line, flushed at once:
//   lab device added|replaced|removed <uid>
//   lab account added|replaced|removed <name>
//   lab project added|replaced|removed <id>
// never a secret, a salt or a hash.
//
// Bodies are one flat JSON object (RFC 8259) of the members a route names;
// its values are strings, true or false, or whole numbers. The JSON
// library (nlohmann-json) reads them through its event (SAX) interface, so
// the reader sees every name as it comes and builds nothing else. A
// member the route does not know, one given twice, a value of the wrong
// kind or anything after the object is refused, so a misspelt "replace"
// never becomes an add that silently keeps the old secret.
//   PUT /devices/<uid>     {"secret": "<40 hex>"?, "replace": bool?, "unenroll": bool?}
//   PUT /accounts/<name>   {"password": "<text>", "salt": "<32 hex>"?, "replace": bool?}
//   PUT /projects/<id>     {"secret": "<text>"?, "uids": N, "replace": bool?}
// unenroll goes with replace and without secret; a project's secret may be
// left out only with replace (the stored one is kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "store/lab_registry.h"
#include "store/lab_store.h"
#include "udp/lab_server.h"

// The largest JSON body an edit takes, in bytes: room for a password of a
// few hundred characters, escaped.
inline constexpr size_t kLabAdminEditBodyMax = 1024;
// Members of one body at most (the routes know three).
inline constexpr size_t kLabAdminJsonMembersMax = 8;
// The largest whole number a body may hold: 2^53, the last one every JSON
// reader takes exactly (a count of UIDs is at most kLabProjectUidsMax).
inline constexpr uint64_t kLabAdminJsonNumberMax = uint64_t{1} << 53;

// One member of a flat JSON object: a string (decoded, as UTF-8), a
// boolean or a whole number from 0 to kLabAdminJsonNumberMax.
struct LabAdminJsonMember {
  enum class Kind : uint8_t { string, boolean, number };
  std::string name;
  Kind kind = Kind::string;
  std::string text;     // string
  bool flag = false;    // boolean
  uint64_t number = 0;  // number
};

// Reads body as one JSON object with string, boolean and number members
// (whitespace around the tokens allowed). false with what is wrong in
// error when it is anything else: another kind of value (null, a fraction,
// a negative or larger number, an object, an array), a string with a
// control character, a bad escape, an escaped lone surrogate, U+0000 or
// bytes that are not UTF-8, a name given twice, more than
// kLabAdminJsonMembersMax members, a byte order mark before the object or
// anything after it. The error names what is wrong in the body's terms
// and never quotes a value. members is replaced (emptied, its strings
// wiped, on failure).
bool lab_admin_json_object(std::span<const uint8_t> body, std::vector<LabAdminJsonMember>& members,
                           std::string& error);

// What a PUT of each record asks for; the key comes from the path.
struct LabAdminDeviceEdit {
  LabDevice device;  // uid set by the caller; secret when given
  bool replace = false;
  bool unenroll = false;
};
struct LabAdminAccountEdit {
  LabAccount account;  // name set by the caller; salt (given or drawn) and ready hash
  bool replace = false;
};
struct LabAdminProjectEdit {
  LabProject project;  // id set by the caller; secret when given, uids_left
  bool replace = false;
  bool keep_secret = false;  // no secret given: the stored one stays
};

// Each reads its route's body into edit; false with what is wrong (a
// message for the operator, naming the member) in error. The account's
// salt is drawn at random when none is given, and its ready hash made from
// salt and password as account-add makes it; the password is wiped.
bool lab_admin_device_edit_parse(std::span<const uint8_t> body, LabAdminDeviceEdit& edit,
                                 std::string& error);
bool lab_admin_account_edit_parse(std::span<const uint8_t> body, LabAdminAccountEdit& edit,
                                  std::string& error);
bool lab_admin_project_edit_parse(std::span<const uint8_t> body, LabAdminProjectEdit& edit,
                                  std::string& error);

// The edits, each under the server's lock: the store's result (absent for
// a project to replace that is not there, or a removal of nothing; failed
// when the store could not commit, and then nothing changed).
LabEditResult lab_admin_put_device(LabServer& server, const LabAdminDeviceEdit& edit);
LabEditResult lab_admin_put_account(LabServer& server, const LabAdminAccountEdit& edit);
LabEditResult lab_admin_put_project(LabServer& server, const LabAdminProjectEdit& edit);
LabEditResult lab_admin_delete_device(LabServer& server, const LabUid& uid);
LabEditResult lab_admin_delete_account(LabServer& server, const std::string& name);
LabEditResult lab_admin_delete_project(LabServer& server, const std::string& id);

// The registry's accounts ([{"name": ...}]) and projects ([{"id": ...,
// "uids_left": N}]) as JSON arrays in registry order; never a secret, a
// salt or a hash.
std::string lab_admin_accounts_json(LabServer& server);
std::string lab_admin_projects_json(LabServer& server);
