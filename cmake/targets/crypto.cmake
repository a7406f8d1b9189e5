# Sealing of short secrets kept in shared storage: HKDF-SHA256 key
# derivation per use and AES-256-GCM with associated data.
ostrel_library(NAME ostrel_crypto
  SOURCES
    src/crypto/sealing.cpp
  DEPS ostrel_json ostrel_core OpenSSL::Crypto)

ostrel_test(NAME crypto_test
  SOURCES
    tests/crypto/sealing_test.cpp
  DEPS ostrel_crypto
  LABELS unit)
