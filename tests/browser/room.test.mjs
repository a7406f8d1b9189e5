// Browsers in the example's chat room: two chromium contexts (alice and bob)
// join Room/r1 through tickets that the test, playing the backend, asks
// find-websocket for, then exchange messages through the actor and through
// the backend's socket effects, across a redeploy of the actor source.
import assert from "node:assert/strict";
import { appendFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { DevServer, eventually, HANG_MS, launchBrowser, withScreenshotsOnFailure } from "./support.mjs";

const EXAMPLE = "counter-chat";

// Opens a WebSocket from the page and records what happens to it.
async function openSocket(page, url) {
  await page.evaluate((socketUrl) => {
    const socket = new WebSocket(socketUrl);
    window.ostrelSocket = { socket, frames: [], opened: false, closed: null, errored: false };
    socket.onopen = () => (window.ostrelSocket.opened = true);
    socket.onmessage = (event) => window.ostrelSocket.frames.push(String(event.data));
    socket.onerror = () => (window.ostrelSocket.errored = true);
    socket.onclose = (event) => (window.ostrelSocket.closed = { code: event.code, reason: event.reason });
  }, url);
}

function socketState(page) {
  return page.evaluate(() => window.ostrelSocket);
}

function send(page, text) {
  return page.evaluate((t) => window.ostrelSocket.socket.send(t), text);
}

// The first frame after `from` that `match` accepts.
async function frame(page, what, match, from = 0) {
  return eventually(`${what} in the page`, async () => {
    const { frames, closed } = await socketState(page);
    const found = frames.slice(from).find((f) => match(f));
    if (found !== undefined) return found;
    if (closed) throw new Error(`socket closed (${closed.code} ${closed.reason}) before ${what}`);
    return undefined;
  });
}

async function closed(page, what) {
  return eventually(`${what}: the socket's close`, async () => (await socketState(page)).closed ?? undefined);
}

function parsed(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function chatFrom(from, text) {
  return (f) => {
    const m = parsed(f);
    return m !== null && m.type === "message" && m.from === from && m.text === text;
  };
}

async function ticket(server, actorId, metadata) {
  const grant = await server.post(server.actorUrl("Room", actorId, "find-websocket"), { metadata });
  assert.match(grant.websocketUrl, /^ws:\/\/.+\/v1\/socket\?/, JSON.stringify(grant));
  return grant.websocketUrl;
}

// A page of its own context, on the control plane's origin.
async function newPage(browser, server) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(HANG_MS);
  await page.goto(`${server.url}/healthz`);
  return page;
}

async function roomTraces(server) {
  const page = await server.get(server.observeUrl("requests", "actorName=Room&actorId=r1&limit=500"));
  return page.records ?? page.traces ?? page.items ?? [];
}

let server;
let chromium;
const pages = {};

before(async () => {
  server = await DevServer.start({ example: EXAMPLE });
  chromium = await launchBrowser();
});

after(async () => {
  await chromium?.close();
  await server?.stop();
});

test("two browsers share a room through the actor and the backend", async () => {
  await withScreenshotsOnFailure("room", () => pages, async () => {
    pages.alice = await newPage(chromium.browser, server);
    pages.bob = await newPage(chromium.browser, server);
    await openSocket(pages.alice, await ticket(server, "r1", { user: "alice" }));
    await openSocket(pages.bob, await ticket(server, "r1", { user: "bob" }));

    // The first frame is the room's state with its version.
    for (const who of ["alice", "bob"]) {
      const first = await eventually(`${who}'s first frame`, async () => (await socketState(pages[who])).frames[0]);
      const state = parsed(first);
      assert.ok(state !== null, `${who}'s first frame is JSON: ${first}`);
      assert.equal(state.type, "state", `${who}'s first frame is the room's state: ${first}`);
      assert.equal(typeof state.version, "number", `${who}'s first frame carries a version: ${first}`);
    }

    // alice's message reaches bob through the actor's broadcast.
    await send(pages.alice, "hello from alice");
    const relayed = parsed(await frame(pages.bob, "alice's message", chatFrom("alice", "hello from alice")));
    const counted = relayed.messages;
    assert.equal(typeof counted, "number");

    // The backend publishes through the socket effects API: both pages get it.
    const target = await server.post(server.actorUrl("Room", "r1", "find-actor"), {});
    const published = await fetch(server.actorUrl("Room", "r1", "socket-effects"), {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${target.token}` },
      body: JSON.stringify({
        ownerEpoch: target.ownerEpoch,
        effects: [{ type: "broadcast", message: { type: "text", data: "notice from the backend" }, except_connection_ids: [], tags: [] }],
      }),
      signal: AbortSignal.timeout(HANG_MS),
    });
    assert.ok(published.ok, `socket-effects answered ${published.status}: ${await published.text()}`);
    for (const who of ["alice", "bob"]) await frame(pages[who], "the backend's notice", (f) => f === "notice from the backend");

    // "ping" is answered with "pong" by the room itself: the actor sees no
    // request. A chat message after it is the barrier: once its trace is in
    // the history, a trace of the ping would be too.
    await send(pages.bob, "barrier one");
    await frame(pages.alice, "bob's first barrier", chatFrom("bob", "barrier one"));
    const messageTraces = (traces) => traces.filter((t) => t.operation === "onMessage");
    let before;
    await eventually("the request history to settle", async () => {
      const traces = await roomTraces(server);
      if (messageTraces(traces).length < 2) return undefined;
      before = traces.length;
      return true;
    });
    const framesBefore = (await socketState(pages.alice)).frames.length;
    await send(pages.alice, "ping");
    await frame(pages.alice, "pong", (f) => f === "pong", framesBefore);
    await send(pages.bob, "barrier two");
    await frame(pages.alice, "bob's second barrier", chatFrom("bob", "barrier two"));
    const after = await eventually("the second barrier's trace", async () => {
      const traces = await roomTraces(server);
      return messageTraces(traces).length >= 3 ? traces : undefined;
    });
    const seen = after.map((t) => `${t.kind}/${t.operation}`).join(", ");
    assert.equal(after.length, before + 1, `the ping reached the actor: the history grew by more than the barrier: ${seen}`);

    // The observe actors page lists both connections with their metadata.
    const inventory = await server.get(server.observeUrl("actors"));
    const room = (inventory.actors ?? []).find((a) => a.actorName === "Room");
    const r1 = room?.instances?.find((i) => i.actorId === "r1");
    assert.ok(r1, `Room/r1 in the observe actors page: ${JSON.stringify(inventory)}`);
    const users = r1.connections.map((c) => c.metadata?.user).sort();
    assert.deepEqual(users, ["alice", "bob"], JSON.stringify(r1.connections));

    // A source edit redeploys; the open sockets carry on, and so does the
    // room's state.
    const mark = server.mark();
    appendFileSync(path.join(server.project, "src", "actors.ts"), `\nexport const editedAt = ${Date.now()};\n`);
    await server.waitForOutput("Updated local actors.", mark);
    await send(pages.alice, "after the update");
    const later = parsed(await frame(pages.bob, "alice's message after the update", chatFrom("alice", "after the update")));
    assert.equal(later.messages, counted + 3, "the room's message count carried on across the redeploy");
  });
});

test("tickets the room refuses", async () => {
  await withScreenshotsOnFailure("refused", () => pages, async () => {
    // The actor rejects a banned ticket with its own code and reason.
    pages.banned = await newPage(chromium.browser, server);
    await openSocket(pages.banned, await ticket(server, "r1", { user: "mallory", ban: true }));
    const banned = await closed(pages.banned, "the banned ticket");
    assert.equal(banned.code, 4003);
    assert.equal(banned.reason, "banned from this room");

    // A ticket altered in transit fails the upgrade itself.
    pages.tampered = await newPage(chromium.browser, server);
    const url = new URL(await ticket(server, "r1", { user: "eve" }));
    const [name, value] = [...url.searchParams.entries()][0];
    const flipped = value.slice(0, -2) + (value.at(-2) === "A" ? "B" : "A") + value.at(-1);
    url.searchParams.set(name, flipped);
    await openSocket(pages.tampered, url.toString());
    const tampered = await closed(pages.tampered, "the tampered ticket");
    const state = await socketState(pages.tampered);
    assert.equal(state.opened, false, "the tampered ticket was let in");
    assert.equal(tampered.code, 1006);
  });
});

test("a room at its connection limit turns the next browser away", async () => {
  const limited = await DevServer.start({ example: EXAMPLE, env: { OSTREL_SOCKET_MAX_CONNECTIONS: "1" } });
  const local = {};
  try {
    await withScreenshotsOnFailure("limit", () => local, async () => {
      local.first = await newPage(chromium.browser, limited);
      await openSocket(local.first, await ticket(limited, "r1", { user: "first" }));
      await eventually("the first page's state frame", async () => (await socketState(local.first)).frames[0]);
      local.second = await newPage(chromium.browser, limited);
      await openSocket(local.second, await ticket(limited, "r1", { user: "second" }));
      const refused = await closed(local.second, "the second page");
      assert.equal(refused.code, 1013);
      assert.equal(refused.reason, "actor connection limit reached");
      assert.equal((await socketState(local.first)).closed, null, "the first page was dropped");
    });
  } finally {
    await limited.stop();
  }
});
