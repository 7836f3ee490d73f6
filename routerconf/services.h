// The router's services as router-config drives them: the start scripts
// "NN-SERVICE" of a services directory, restarted when a key they read
// changes, and asked to check the values only the running router can.
#pragma once

#include <string>
#include <vector>

#include "routerconf/store.h"

namespace routerconf {

// The start script of service in dir ("dir/NN-service", executable), or
// empty when there is none.
std::string service_script(std::string const& dir, std::string const& service);

// The services the changed keys name, in the order of their scripts in
// dir; only those that have one.
std::vector<std::string> services_to_restart(std::string const& dir, Change const& change);

// Runs "SCRIPT restart" for each of scripts, one after the other, its
// output passed through. The names of those that failed.
std::vector<std::string> restart(std::vector<std::string> const& scripts);

// The outcome of a check that only the router can make.
enum class RouterCheck { good, refused, skipped };

// For a key the table marks, runs "SERVICES/NN-SERVICE check FILE" with
// FILE holding value (the first service the key names): refused, with
// what the script said on standard error as rule, when it exits non-zero;
// skipped when there is no such script or the key needs no check.
RouterCheck router_check(std::string const& services, std::string const& key, std::string const& value,
                         std::string& rule);

}  // namespace routerconf
