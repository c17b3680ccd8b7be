// The lab's notification web service: the request-code step and the send
// step (plain query parameters or RC4 form), each send checked against the
// device secret in the registry. Served on the lab's web side (port 80 of
// its address) next to the web API and the plain UID service.
#pragma once

#include <httplib.h>

#include "serve/lab_server.h"

// Adds the notification routes to the web side's server. Handlers run on
// the web side's thread and reach the registry only under server.mutex.
void lab_notify_routes(httplib::Server& http, LabServer& server);
