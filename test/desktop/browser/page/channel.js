// Drives the agent's two local ports the way the real page does and writes what happens into
// the page, one line per event of each connection:
//   "open", "recv <message>", "error", "close <code>", "timeout", "end".
// When both connections have ended, the title becomes "done " followed by the same lines as
// JSON ({"ws": [...], "wss": [...]}), so that a test can read them from outside the page.
// The ports come from the query: ?ws=<plain port>&wss=<TLS port>.
"use strict";

const params = new URLSearchParams(location.search);

// Each step sends one message and waits for this many answers before the next one.
const steps = [
  // A letter in the head: dropped without an answer.
  { send: "!!0101000000990000x0", answers: 0 },
  // Version query.
  { send: "!!010100000099000000", answers: 1 },
  // Version check, agent inside 500..600: the version, then "no update needed".
  { send: "!!010100024909020023500600", answers: 2 },
  // Version check, agent below 561..600: the version, then "update required".
  { send: "!!010100024909020023561600", answers: 2 },
  // Status: no test type, version check requested.
  { send: "!!010100000008000000", answers: 1 },
];

// Real time for one connection; the test waits longer than this for the page.
const kConnectionMs = 8000;

const events = { ws: [], wss: [] };

function line(id, text) {
  events[id].push(text);
  document.getElementById(id).textContent += text + "\n";
}

function run(id, url) {
  return new Promise((resolve) => {
    let finished = false;
    let step = 0;
    let waiting = 0;
    const finish = (why) => {
      if (finished) return;
      finished = true;
      if (why) line(id, why);
      line(id, "end");
      resolve();
    };
    const timer = setTimeout(() => {
      finish("timeout");
      try { ws.close(); } catch (e) { /* already closing */ }
    }, kConnectionMs);
    const next = () => {
      // Steps without answers go out at once, ahead of the next one.
      while (step < steps.length && waiting === 0) {
        ws.send(steps[step].send);
        waiting = steps[step].answers;
        step++;
      }
      if (step >= steps.length && waiting === 0) {
        clearTimeout(timer);
        ws.close(1000);
      }
    };
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      clearTimeout(timer);
      finish("error " + e.name);
      return;
    }
    ws.onopen = () => { line(id, "open"); next(); };
    ws.onmessage = (event) => {
      line(id, "recv " + event.data);
      if (waiting > 0) waiting--;
      if (waiting === 0) next();
    };
    ws.onerror = () => { if (!finished) line(id, "error"); };
    ws.onclose = (event) => {
      clearTimeout(timer);
      if (!finished) line(id, "close " + event.code);
      finish("");
    };
  });
}

Promise.all([
  run("ws", "ws://127.0.0.1:" + params.get("ws") + "/"),
  run("wss", "wss://127.0.0.1:" + params.get("wss") + "/"),
]).then(() => {
  document.getElementById("state").textContent = "done";
  document.title = "done " + JSON.stringify(events);
});
