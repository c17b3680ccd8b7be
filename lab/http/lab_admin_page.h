// The admin page: plain HTML, CSS and JavaScript (page/), built into
// the program as they are, with no build step of their own. The page holds
// no data; its script asks the JSON API for everything with the token the
// operator types in.
#pragma once

#include <string_view>

// True for the page's own paths: "/", "/admin.css" and "/admin.js".
bool lab_admin_page_path(std::string_view path);
// The body and content type served at a page path; false for other paths.
bool lab_admin_page(std::string_view path, std::string_view& body, const char*& type);
