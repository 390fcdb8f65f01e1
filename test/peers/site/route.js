// The stand-in site's route test page. It asks the local agent for a route test (command 12,
// "testtype=route") with this site as the test server and shows the hops of each direction as
// they come (104: "bi=&dir=&address=&pph=&hopdata=..."), the results (107) and the report ids
// (120). A hop record is "index,probes,finished,avg,max,min,loss,name,whois,geo,ds" and ends in
// ';'; its probes are "ADDRESS/MS" or "---", joined by '|'.
//
// Query: agent=<port> (default 32658), server=<host:port> (default: this site), pph=<pings per
//        hop>, nodetimeout=<ms>, bidirectional=yes|no, autostart=1, report=title (a test reads
//        the outcome from the title: "done " + JSON).
"use strict";

const config = {
  agentPort: intParam("agent", 32658, 1, 65535),
  server: /^[A-Za-z0-9.\-:]{1,200}$/.test(params.get("server") || "") ? params.get("server") : location.host,
  pph: intParam("pph", 7, 1, 100),
  nodeTimeout: intParam("nodetimeout", 6000, 100, 20000),
  bidirectional: params.get("bidirectional") === "no" ? "no" : "yes",
  titleReport: params.get("report") === "title",
};
config.agentUrl = "ws://127.0.0.1:" + config.agentPort;

// The hop records of a hop data text.
function hops(text) {
  const list = [];
  for (const record of (text || "").split(";")) {
    if (!record) continue;
    const f = record.split(",");
    if (f.length < 11) continue;
    const probes = f[1].split("|");
    const answered = probes.filter((p) => p !== "---");
    list.push({
      index: Number(f[0]), address: answered.length ? answered[0].split("/")[0] : "",
      probes, finished: f[2], avg: f[3], max: f[4], min: f[5], loss: f[6], name: f[7],
      whois: f[8], geo: f[9], ds: f[10],
    });
  }
  return list;
}

let run = null;

function showHops(dir, list) {
  const table = $("hops-" + dir);
  table.textContent = "";
  for (const h of list) {
    const tr = table.insertRow();
    tr.insertCell().textContent = String(h.index + 1);
    tr.insertCell().textContent = h.address || "*";
    tr.insertCell().textContent = h.avg === "-1" ? "-" : h.avg + " ms";
    tr.insertCell().textContent = h.loss + "%";
    tr.insertCell().textContent = h.name === "-" ? "" : h.name;
  }
}

function finish(ok, title, detail) {
  if (run.finished) return;
  run.finished = true;
  clearTimeout(run.timer);
  $("done").hidden = false;
  $("done").className = "card done" + (ok ? "" : " failed");
  $("done-title").textContent = title;
  $("done-detail").textContent = detail;
  $("status").hidden = true;
  $("start").disabled = false;
  try { run.socket.close(); } catch (e) { /* closed */ }
  if (config.titleReport) {
    const lines = ["shape " + run.shape.join(","), "banner " + title, "detail " + detail,
      "repids " + run.reportIds.join(",")];
    for (const dir of ["from", "to"]) {
      const list = run.results[dir];
      if (list === undefined) continue;
      lines.push("hops " + dir + " " + list.map((h) => h.address).join(","));
      lines.push("names " + dir + " " + list.map((h) => h.name).join(","));
    }
    lines.push("live " + run.live);
    for (const e of run.errors.slice(0, 3)) lines.push("error " + e.slice(0, 200));
    document.title = "done " + JSON.stringify({ ws: lines });
  } else {
    document.title = "Route test - " + title;
  }
}

function handle(m, text) {
  if (m.plain !== undefined) { note("text"); return; }
  logLine("%%" + m.n + "/" + m.code + "  " + text.slice(20, 220));
  switch (m.n) {
    case 104: {
      const q = query(m.field2);
      const dir = q.get("dir") === "to" ? "to" : "from";
      note(m.field1 === "100" && m.field2 === "" ? "104 100" : "104");
      if (q.has("hopdata")) {
        const list = hops(q.get("hopdata"));
        if (list.length) run.live++;
        showHops(dir, list);
        $("pct-" + dir).textContent = m.field1.replace(/^0+(?=\d)/, "") + "%";
      }
      setStatus("Tracing " + (dir === "from" ? "from the server" : "to the server") + "...", "running");
      break;
    }
    case 107: {
      const q = query(m.field1);
      const dir = q.get("dir") === "to" ? "to" : "from";
      note("107 " + dir);
      run.results[dir] = hops(q.get("hopdata"));
      showHops(dir, run.results[dir]);
      $("pct-" + dir).textContent = "finished";
      $("dir-" + dir).classList.add("finished");
      break;
    }
    case 150:
      note("150");
      break;
    case 120: {
      note("120");
      const q = query(m.field1.startsWith("&") ? m.field1 : "&" + m.field1);
      run.reportIds.push(q.get("repid") || "none");
      if (run.reportIds.length >= run.expected) {
        const ok = run.errors.length === 0 && run.reportIds.every((id) => /^\d+$/.test(id));
        finish(ok, ok ? "Test complete" : "Test finished with errors",
          "Report ids " + run.reportIds.join(", "));
      }
      break;
    }
    case 400:
    case 500:
      note(m.n + "");
      run.errors.push(m.field1 || "error");
      break;
    default:
      note(m.n + "/" + m.code);
  }
}

function start() {
  if (run && !run.finished) return;
  run = { socket: null, shape: [], results: {}, reportIds: [], errors: [], live: 0,
    expected: config.bidirectional === "yes" ? 2 : 1, finished: false, timer: null };
  $("start").disabled = true;
  setStatus("Connecting to the agent at " + config.agentUrl + "...", "running");
  const socket = new WebSocket(config.agentUrl);
  run.socket = socket;
  run.timer = setTimeout(() => finish(false, "Test failed", "No result from the agent in time"),
    120000);
  socket.onopen = () => {
    socket.send(command("10", 0, config.server, "dh=" + config.server));
    socket.send(command("12", 0) + "&testtype=route&sid=site&testto=" + config.server +
      "&pingsperhop=" + config.pph + "&nodetimeout=" + config.nodeTimeout + "&pingtimeout=" +
      config.nodeTimeout + "&bidirectional=" + config.bidirectional + "&testid=-3&groupid=-1");
  };
  socket.onmessage = (event) => {
    if (!run.finished && typeof event.data === "string") handle(parse(event.data), event.data);
  };
  socket.onclose = () => {
    if (!run.finished) finish(false, "Cannot reach the agent", "No connection to " + config.agentUrl);
  };
}

$("agent-url").textContent = config.agentUrl;
$("server-host").textContent = config.server;
$("pph").textContent = String(config.pph);
$("start").addEventListener("click", start);
if (params.get("autostart") === "1") start();
