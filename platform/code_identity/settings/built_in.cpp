// Shipped programs: the settings the build was configured with, and nothing can change them.
#include "code_identity/identity_settings.h"

namespace code_identity {

IdentitySettings identity_settings() {
  return {VELLUMO_TEAM_IDENTIFIER,
          {VELLUMO_APP_SIGNING_IDENTIFIER, VELLUMO_APP_INSTALL_PATH},
          {VELLUMO_PROCESSOR_SIGNING_IDENTIFIER, VELLUMO_PROCESSOR_INSTALL_PATH},
          {VELLUMO_EXTENSION_SIGNING_IDENTIFIER, VELLUMO_EXTENSION_INSTALL_PATH},
          VELLUMO_IDENTITY_MANIFEST_PATH};
}

}  // namespace code_identity
