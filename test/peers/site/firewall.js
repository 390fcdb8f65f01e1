// The stand-in site's firewall test page. It chooses this site as the test server (command 10),
// asks the local agent for a firewall test (command 12, "testtype=firewall") of the port
// blocks it is given and shows what the agent reports: progress with the open and blocked
// counts and the port tested next (104), the open and blocked ports (107), the audit text (150)
// and the report id (120).
//
// Query: agent=<port> (default 32658), server=<host:port> (default: this site),
//        ports=<blocks> (the agent's form "first/last/tcp|udp/probes/timeout/no", joined by
//        '+'; default 5000/5004/tcp/1/1000/no), autostart=1,
//        report=title (a test reads the outcome from the title: "done " + JSON).
"use strict";

const config = {
  agentPort: /^\d{1,5}$/.test(params.get("agent") || "") ? Number(params.get("agent")) : 32658,
  server: /^[A-Za-z0-9.\-:\[\]]{1,200}$/.test(params.get("server") || "")
    ? params.get("server") : location.host,
  // A '+' left unencoded in the address reads as a blank.
  ports: /^[0-9A-Za-z\/+.\-]{1,2000}$/.test((params.get("ports") || "").replace(/ /g, "+"))
    ? params.get("ports").replace(/ /g, "+") : "5000/5004/tcp/1/1000/no",
  titleReport: params.get("report") === "title",
};
config.agentUrl = "ws://127.0.0.1:" + config.agentPort;

let run = null;

function showPorts(results) {
  const q = query(results);
  const table = $("results");
  table.textContent = "";
  const rows = [];
  for (const [key, label] of [["op", "open"], ["bp", "blocked"]]) {
    for (const port of (q.get(key) || "").split(";")) if (port) rows.push([port, label]);
  }
  rows.push(["Open ports", q.get("popen") || "0"], ["Blocked ports", q.get("pblock") || "0"]);
  for (const [port, state] of rows) {
    const tr = table.insertRow();
    tr.className = state === "blocked" ? "blocked" : "";
    tr.insertCell().textContent = port;
    tr.insertCell().textContent = state;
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
  $("start").textContent = "Run again";
  try { run.socket.close(); } catch (e) { /* already closed */ }
  if (config.titleReport) {
    const lines = ["shape " + run.shape.join(","), "banner " + title, "detail " + detail,
      "repid " + (run.reportId === null ? "none" : run.reportId),
      "start " + run.startText, "progress " + run.progress,
      "last " + run.lastProgress.slice(0, 300),
      "results " + (run.results === null ? "none" : run.results.slice(0, 400)),
      "audit " + (run.audit === null ? "none" : run.audit.split("\n").length + " lines")];
    for (const e of run.errors.slice(0, 3)) lines.push("error " + e.slice(0, 200));
    document.title = "done " + JSON.stringify({ ws: lines });
  } else {
    document.title = "Firewall test - " + title;
  }
}

function handle(m, text) {
  if (m.plain !== undefined) {
    note("text");
    logLine("text  " + m.plain);
    return;
  }
  logLine("%%" + m.n + "/" + m.code + "  " + text.slice(20));
  switch (m.n) {
    case 101:
      note("101/" + m.code);
      if (m.field1.startsWith("ptbt=")) run.startText = m.field1;
      setStatus("The test has started.", "running");
      break;
    case 104: {
      // The percentage is the first field, the counts and the next port the second.
      const pct = /^\d+$/.test(m.field1) ? Number(m.field1) : 0;
      const detail = query(m.field2);
      note(detail.has("blk") ? "104/01 summary" : "104/01");
      run.progress += 1;
      run.lastProgress = m.field1 + m.field2;
      $("bar").style.width = Math.min(100, pct) + "%";
      $("pct").textContent = pct + "%  (open " + (detail.get("po") || "0") + ", blocked " +
        (detail.get("pb") || "0") + ")";
      $("next").textContent = detail.has("info") ? "next: " + detail.get("info") : "";
      setStatus("Firewall test running...", "running");
      break;
    }
    case 107:
      note("107/" + m.code);
      run.results = m.field1;
      showPorts(m.field1);
      break;
    case 150:
      note("150/" + m.code);
      run.audit = m.field1.startsWith("&ad=") ? m.field1.slice(4) : m.field1;
      $("audit").textContent = run.audit;
      break;
    case 120: {
      note("120/" + m.code);
      const id = query(m.field1).get("repid");
      run.reportId = id === undefined ? null : id;
      const posted = run.reportId !== null && /^\d+$/.test(run.reportId);
      if (posted && run.results !== null && run.errors.length === 0) {
        finish(true, "Test complete", "Report id " + run.reportId);
      } else {
        finish(false, "Test failed", (run.errors.join("; ") || "No results.") +
          (posted ? " Report id " + run.reportId : " The report was not sent."));
      }
      break;
    }
    case 400:
    case 500:
      note(m.n + "/" + m.code);
      run.errors.push(m.field1 || "error");
      setStatus("Error: " + m.field1, "failed");
      break;
    default:
      note(m.n + "/" + m.code);
  }
}

function start() {
  if (run && !run.finished) return;
  run = { socket: null, shape: [], errors: [], results: null, audit: null, reportId: null,
    startText: "none", progress: 0, lastProgress: "", finished: false, timer: null };
  $("done").hidden = true;
  $("status").hidden = false;
  $("results").textContent = "";
  $("log").textContent = "";
  $("start").disabled = true;
  setStatus("Connecting to the agent at " + config.agentUrl + "...", "running");
  document.title = "Firewall test - running";
  let socket;
  try {
    socket = new WebSocket(config.agentUrl);
  } catch (e) {
    finish(false, "Cannot reach the agent", String(e));
    return;
  }
  run.socket = socket;
  run.timer = setTimeout(() => finish(false, "Test failed", "No result from the agent in time"),
    120000);
  socket.onopen = () => {
    const choose = command("10", 0, config.server, "dh=" + config.server);
    const ask = command("12", 0) + "&testtype=firewall&sid=site&testto=" + config.server +
      "&testports=" + config.ports + "&testid=-12&groupid=-1";
    socket.send(choose);
    socket.send(ask);
    logLine("sent  " + ask);
    setStatus("Asking the agent for a firewall test...", "running");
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
$("ports").textContent = config.ports.split("+").join(", ");
$("start").addEventListener("click", start);
if (params.get("autostart") === "1") start();
