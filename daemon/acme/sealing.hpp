#pragma once
// ACME account credentials at rest: sealed with the master key (secretbox) in acme_accounts.
#include "acme/account.hpp"
#include "daemon/app_state.hpp"

namespace halvenord::acme_accounts {

// Seals and opens with the application state's master key.
acme::account::Sealing sealing(const AppState& state);

}  // namespace halvenord::acme_accounts
