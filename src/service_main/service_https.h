// HTTPS interception at start-up: the local authority for [https] hosts= is
// opened (made when missing or made for another list) and handed to the
// proxy when [https] intercept=1; with interception off its key and
// certificate are deleted. Runs once, after the proxy exists and before its
// thread starts. A failure leaves interception off (logged): every CONNECT
// is then tunneled.
#pragma once

#include "service_conf.h"

void service_https_init(SERVICE_CONF& conf);
