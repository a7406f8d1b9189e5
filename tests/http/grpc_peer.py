"""An independent gRPC peer for the control-plane envelope (python3-grpcio).

  grpc_peer.py client PORT   calls our server and prints one JSON line per call
  grpc_peer.py server [CERT KEY]
                             serves Execute (over TLS with CERT and KEY),
                             prints its port, and exits after a call whose
                             command is "stop" (or after 60 s)

Messages are encoded by hand: one length-delimited field numbered 1.
"""
import json
import sys
import threading

import grpc

EXECUTE = "/ostrel.v1.ActorControlPlaneService/Execute"


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def encode(payload):
    return b"" if not payload else b"\x0a" + varint(len(payload)) + payload


def decode(message):
    # Only what our own replies hold: field 1, length-delimited.
    if not message:
        return b""
    assert message[0] == 0x0A, message[:4]
    i, n, shift = 1, 0, 0
    while True:
        b = message[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            break
    return message[i : i + n]


def raw(x):
    return x


def run_client(port):
    options = [("grpc.max_receive_message_length", -1), ("grpc.max_send_message_length", -1)]
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=options) as channel:

        def call(name, method, message, metadata=(), compression=None):
            stub = channel.unary_unary(method, request_serializer=raw, response_deserializer=raw)
            try:
                reply = stub(message, metadata=metadata, timeout=10, compression=compression)
                out = {"name": name, "code": "OK", "reply": decode(reply).decode("utf-8", "replace")}
            except grpc.RpcError as e:
                out = {"name": name, "code": e.code().name, "details": e.details()}
            print(json.dumps(out), flush=True)

        call("execute", EXECUTE, encode(b'{"type":"unit"}'),
             metadata=(("authorization", "Bearer py-token"), ("x-peer", "python")))
        call("unknown", "/ostrel.v1.ActorControlPlaneService/Other", encode(b"{}"))
        call("malformed", EXECUTE, b"\x0a\x05ab")
        call("empty", EXECUTE, b"")
        call("gzip", EXECUTE, encode(b'{"type":"unit"}'), compression=grpc.Compression.Gzip)


def run_server(tls):
    stop = threading.Event()

    def execute(request, context):
        command = decode(request)
        metadata = {k: v for k, v in context.invocation_metadata()}
        if command == b"stop":
            stop.set()
        if command == b"fail":
            context.abort(grpc.StatusCode.PERMISSION_DENIED, "refused: bad token é")
        reply = json.dumps({"command": command.decode("utf-8", "replace"),
                            "authorization": metadata.get("authorization"),
                            "size": len(command)})
        return encode(reply.encode())

    handler = grpc.method_handlers_generic_handler(
        "ostrel.v1.ActorControlPlaneService",
        {"Execute": grpc.unary_unary_rpc_method_handler(execute, request_deserializer=raw,
                                                        response_serializer=raw)})
    from concurrent import futures

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4),
                         options=[("grpc.max_receive_message_length", -1),
                                  ("grpc.max_send_message_length", -1)])
    server.add_generic_rpc_handlers((handler,))
    if tls:
        with open(tls[0], "rb") as cert, open(tls[1], "rb") as key:
            credentials = grpc.ssl_server_credentials([(key.read(), cert.read())])
        port = server.add_secure_port("127.0.0.1:0", credentials)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    stop.wait(60)
    server.stop(1).wait()


if __name__ == "__main__":
    if sys.argv[1] == "client":
        run_client(int(sys.argv[2]))
    else:
        run_server(sys.argv[2:4])
