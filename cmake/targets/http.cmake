# HTTP/1.1 server (router, streaming, WebSocket, graceful stop) on Beast, the
# HTTPS client on Beast and OpenSSL, and the control-plane gRPC envelope:
# codec, grpc++ service on the shared listener, and the hosts' client.
# The files on Beast come first, so that they compile in one unity unit and
# the instantiations they share (the transport's, Beast's HTTP operations)
# are compiled once.
ostrel_library(NAME ostrel_http
  SOURCES
    src/http/server.cpp
    src/http/server_limits.cpp
    src/http/websocket.cpp
    src/http/websocket_stream.cpp
    src/http/transport.cpp
    src/http/client.cpp
    src/http/tls.cpp
    src/http/message.cpp
    src/http/router.cpp
    src/http/body.cpp
    src/http/stream.cpp
    src/http/grpc_envelope.cpp
    src/http/grpc_server.cpp
    src/http/grpc_calls.cpp
    src/http/grpc_client.cpp
    src/http/grpc_library.cpp
  DEPS ostrel_core ostrel_async ostrel_payload ostrel_json Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto PkgConfig::GRPCPP
       PkgConfig::PROTOBUF Threads::Threads)

ostrel_test(NAME http_test
  SOURCES
    tests/http/router_test.cpp
    tests/http/server_test.cpp
    tests/http/server_bounds_test.cpp
  DEPS ostrel_http ostrel_test_support_http
  LABELS unit tsan)

ostrel_test(NAME http_client_test
  SOURCES tests/http/client_test.cpp tests/http/client_redirect_test.cpp tests/http/client_reuse_test.cpp
  DEPS ostrel_http ostrel_test_support_gcs
  LABELS unit tsan)

ostrel_test(NAME http_grpc_test
  SOURCES
    tests/http/grpc_envelope_test.cpp
    tests/http/grpc_shared_listener_test.cpp
  DEPS ostrel_http)

if(OSTREL_BUILD_TESTS)
  ostrel_test_programs(http_test http_client_test http_grpc_test)
endif()
