// The observe API's two Server-Sent Event streams.
//
//   GET ".../observe/requests/events"  the project's request traces as they
//     are stored: event "requests", its ID the page's resume cursor, its
//     data a whole TracePage (the request history page's JSON). A client
//     that reconnects with that ID as Last-Event-ID, or passes it as
//     "after" ("after" wins), continues with neither a gap nor a repeat.
//   GET ".../observe/events"  the project's actor inventory (the actors
//     page's JSON): event "inventory" at the start and whenever it changes.
//
// Each stream is fed by one producer task through a channel of one event.
// A producer subscribes to its change feed before its first read, then
// wakes on a change or when its poll passes (5 s for requests, 15 s for the
// inventory), whichever comes first; a backlog of traces is sent page by
// page without waiting. A read failing after the stream started sends one
// "error" event ("Request history unavailable", also logged as "request
// trace query failed"; "Inventory unavailable") and ends the stream.
//
// A producer ends as soon as its response has ended: the client went away
// or the server is stopping (the server then ends the response with its
// last chunk). A waiting producer ends at once, one reading the inventory
// abandons the read, and one reading traces ends after that read. The
// server writes a keep-alive comment after 10 s without an event.
#pragma once

#include "control_plane/inspection/inspector.hpp"
#include "http/message.hpp"

namespace ostrel::control_plane::inspection {

inline constexpr std::string_view kRequestHistoryUnavailable = "Request history unavailable";
inline constexpr std::string_view kInventoryUnavailable = "Inventory unavailable";

// GET ".../observe/requests/events". Before the stream starts, a path that
// cannot be read, a query string that cannot (400), a bad project ID or
// replay request, a cursor the store refuses (400) and a failing first read
// (500) are answered as the request history page answers them.
http::awaitable<http::Response> serve_request_events(InspectionState state, http::Request request);

// GET ".../observe/events". Only the path and the project ID are checked
// before the stream starts.
http::awaitable<http::Response> stream_events(InspectionState state, http::Request request);

}  // namespace ostrel::control_plane::inspection
