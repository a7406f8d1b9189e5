// For test programs that use gRPC: stops gRPC after the last test, while the
// program's exit handlers (which free OpenSSL's state) have not run yet.
// Include it in one file of the program.
#pragma once

#include <gtest/gtest.h>

#include "http/grpc_library.hpp"

namespace ostrel::testing {

class GrpcLibraryEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { http::shutdown_grpc(); }
};

inline ::testing::Environment* const kGrpcLibraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new GrpcLibraryEnvironment);

}  // namespace ostrel::testing
