// The plain configuration file: key lines applied to ServiceConfig and the
// DaemonState (daemon_state()).
//
// config_read_file decides between the plain form and the provisioning
// form (provision.h). Text settings are pool copies tagged "file_config";
// a setting given again gives its earlier copy back first. Length checks
// come before anything changes, so a rejected value leaves the setting and
// its copy untouched. Lines are read in pieces of at most 1,019 characters.
#pragma once

#include <cstdio>

#include "base/daemon_state.h"
#include "config/keys.h"   // config_parse_line, config_parse_more
#include "config/lines.h"  // config_read_line


// 1 when the file was read (plain) or accepted (provisioning); 0 when it
// could not be opened or the provisioning check rejected it.
int config_read_file(const char* path, ServiceConfig& config);

// 1 if a non-empty line containing "-----BEGIN CONFIG-----" exists, 0 if not,
// -1 (with "cannot open %s config file.\n") when the file cannot be opened.
int config_detect_format(const char* path);

// Why the last config_read_file or config_detect_format could not open its
// file: the errno of the failed open (ENOENT for a missing file, EACCES for
// one this user may not read, ...), or 0 when the file was opened, even if
// the provisioning check then rejected it.
int config_open_errno();

// Gives every pool copy held by config back to the pool and clears the
// references (shutdown).
void config_release_texts(ServiceConfig& config);
