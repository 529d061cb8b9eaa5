// The HTTP side's door: the intake that takes jobs and answers the status over HTTP
// (http_intake.hpp), the desk through which it reaches the printers' units (unit_desk.hpp),
// and the client of `rawspool status` that asks a running service (status_client.hpp).
#pragma once

#include "http/http_intake.hpp"
#include "http/status_client.hpp"
#include "http/unit_desk.hpp"
