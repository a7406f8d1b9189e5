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
  DEPS ostrel_http)
