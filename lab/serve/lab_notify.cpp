// Notification service of the lab: not served yet.
#include "serve/lab_notify.h"

void lab_notify_routes(httplib::Server&, LabServer&) {}
