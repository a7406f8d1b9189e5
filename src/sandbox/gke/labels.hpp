// The label keys and values of sandbox pods and customer Secrets.
#pragma once

#include <string_view>

namespace ostrel::sandbox::gke {

// The DNS-style prefix of this system's own label keys.
inline constexpr std::string_view kLabelDomain = "ostrel.dev";

inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "pelto";
// kLabelDomain + "/purpose", on every sandbox pod with the value "actor".
inline constexpr std::string_view kPurposeLabel = "ostrel.dev/purpose";
inline constexpr std::string_view kPurposeValue = "actor";
// kLabelDomain + "/customer-secret": an operator marks a Secret for customer
// code with the value "true".
inline constexpr std::string_view kCustomerSecretLabel = "ostrel.dev/customer-secret";

static_assert(kPurposeLabel.starts_with(kLabelDomain) && kCustomerSecretLabel.starts_with(kLabelDomain));

}  // namespace ostrel::sandbox::gke
