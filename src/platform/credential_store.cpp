/*
 * Joins the user name, a full stop and the service name.
 */
#include "platform/credential_store.h"

namespace tw {

std::string credential_label(std::string_view user) {
  std::string label(user);
  label += '.';
  label += kCredentialService;
  return label;
}

}  // namespace tw
