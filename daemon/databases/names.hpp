#pragma once
// The names of MariaDB databases and database users, as a hosting user gives them. A name is
// used on the host's server as given (no prefix), so the names of the server's own schemas and
// accounts are refused, whatever their letter case.
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <string_view>

namespace halvenord::databases {

// The rule, checked in this order, first failure wins; InputValidation on `field`:
//   "must not be empty"
//   "must be at most 64 characters (MariaDB limit)"             (more than 64 bytes)
//   "must start with a letter or underscore (not a digit)"      (first byte not A-Z, a-z, _)
//   "must contain only alphanumeric characters and underscores" (any byte not A-Z, a-z, 0-9, _)
//   "is reserved for the database server"                       (see reserved_name)
hv::Result<void, ApiError> validate_db_name(std::string_view name, std::string_view field);

// mysql, sys, information_schema, performance_schema, phpmyadmin, pdns, root, mariadb.sys,
// debian-sys-maint, compared without regard to ASCII case.
bool reserved_name(std::string_view name);

}  // namespace halvenord::databases
