// For unit tests: the identity settings this process's checks see, set by the test (each test
// builds its own install tree). Until a test sets them, nobody passes a check.
#pragma once

#include "code_identity/identity_settings.h"

namespace code_identity {

void inject_identity_settings(IdentitySettings settings);

}  // namespace code_identity
