# HTTP/1.1 server (router, streaming, WebSocket, graceful stop) on Beast.
ostrel_library(NAME ostrel_http
  SOURCES
    src/http/message.cpp
    src/http/router.cpp
    src/http/stream.cpp
    src/http/server.cpp
    src/http/websocket.cpp
  DEPS ostrel_core Boost::headers Threads::Threads)

ostrel_test(NAME http_test
  SOURCES
    tests/http/router_test.cpp
    tests/http/server_test.cpp
  DEPS ostrel_http
  LABELS unit tsan)

# The control-plane gRPC envelope: codec, grpc++ service on the shared
# listener, and the hosts' client.
ostrel_library(NAME ostrel_http_grpc
  SOURCES
    src/http/grpc_envelope.cpp
    src/http/grpc_server.cpp
    src/http/grpc_client.cpp
  DEPS ostrel_http ostrel_async PkgConfig::GRPCPP PkgConfig::PROTOBUF)

ostrel_test(NAME http_grpc_test
  SOURCES
    tests/http/grpc_envelope_test.cpp
    tests/http/grpc_shared_listener_test.cpp
  DEPS ostrel_http_grpc)
