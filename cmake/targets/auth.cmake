# What both roles share about actor tokens: the public keys and verifier
# settings, Ed25519 signing and verification with the compact JWS form, the
# token records and the actor-token verifier that hosts and the control
# plane hold.
ostrel_library(NAME ostrel_auth
  SOURCES
    src/auth/keys.cpp
    src/auth/jws.cpp
    src/auth/records.cpp
    src/auth/verifier.cpp
  DEPS ostrel_placement ostrel_actor ostrel_sys ostrel_json ostrel_core OpenSSL::Crypto)

ostrel_test(NAME auth_test
  SOURCES
    tests/auth/verifier_test.cpp
  DEPS ostrel_auth ostrel_test_support_tokens
  LABELS unit tsan)
