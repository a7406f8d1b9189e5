# What both roles share about actor tokens: the public keys and verifier
# settings, and the ticket-verifier interface hosts hold.
ostrel_library(NAME ostrel_auth
  SOURCES
    src/auth/keys.cpp
  DEPS ostrel_actor ostrel_json ostrel_core OpenSSL::Crypto)
