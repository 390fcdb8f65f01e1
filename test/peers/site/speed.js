// The stand-in site's speed test page. It talks to the local agent over its WebSocket port,
// chooses this site as the test server (command 10), asks for a speed test (command 12) and
// shows what the agent reports: progress and live speed (104), each direction's results (107),
// the end of a direction (101), the audit text (150) and the report id (120).
//
// Query: agent=<port> (default 32658), server=<host:port> (default: this site),
//        testtime=<ms per direction>, dir=both|down|up, type=socket|http, autostart=1,
//        report=title (a test reads the outcome from the title: "done " + JSON),
//        test=speed|capacity (the UDP capacity test), capkbs=<kB/s start and limit per direction>.
//        test=voip (the VoIP test instead: seconds=<streaming time>, siptype=udp|tcp).
"use strict";

const config = {
  agentPort: intParam("agent", 32658, 1, 65535),
  server: /^[A-Za-z0-9.\-:\[\]]{1,200}$/.test(params.get("server") || "")
    ? params.get("server") : location.host,
  testTime: intParam("testtime", 4000, 1000, 60000),
  dir: ["both", "down", "up"].includes(params.get("dir")) ? params.get("dir") : "both",
  type: params.get("type") === "http" ? "http" : "socket",
  titleReport: params.get("report") === "title",
  test: ["capacity", "voip"].includes(params.get("test")) ? params.get("test") : "speed",
  capKBps: intParam("capkbs", 1250, 10, 1000000),
  voipSeconds: intParam("seconds", 10, 1, 60),
  sipType: params.get("siptype") === "tcp" ? "tcp" : "udp",
};
config.agentUrl = "ws://127.0.0.1:" + config.agentPort;

// ---- Page messages ----

function capacityQuery() {
  const q = [
    ["testtype", "capacity"], ["sid", "site"], ["testto", config.server],
    ["dodownload", config.dir === "up" ? "no" : "yes"], ["doupload", config.dir === "down" ? "no" : "yes"],
    ["udppacketsize", 1000], ["udpinitialbandwidth", config.capKBps], ["udpmaxbandwidth", config.capKBps],
    ["udpinitialubandwidth", config.capKBps], ["udpmaxubandwidth", config.capKBps],
    ["confirmations", 1], ["losswait", 200], ["testid", -7], ["groupid", -1],
  ];
  return q.map(([k, v]) => "&" + k + "=" + v).join("");
}

// ---- The VoIP test ----
// Its results come in one message (107) for both directions: the upstream figures go to the
// upload card, the downstream ones to the download card.
function voipQuery() {
  const q = [
    ["testtype", "voip"], ["sid", "site"], ["testto", config.server],
    ["simulationseconds", config.voipSeconds], ["packetspersecond", 50], ["bytesperpacket", 160],
    ["siptests", "RIBF"], ["siptype", config.sipType], ["r3", "no"], ["rttnumtests", 3],
  ];
  return q.map(([k, v]) => "&" + k + "=" + v).join("");
}

const kVoipTitleKeys = ["mos", "dmos", "uploss", "dwloss", "uporder", "dworder", "alg", "reg",
  "inv", "bye", "rttmin"];

function showVoipResults(results) {
  const q = query(results);
  for (const [d, p] of [["u", "up"], ["d", "dw"]]) {
    const table = $("results-" + d);
    table.textContent = "";
    const rows = [
      ["MOS", q.get(d === "u" ? "mos" : "dmos") || "-", "main"],
      ["Jitter (avg / max)", withUnit(q.get(p + "avgjit"), "ms") + " / " + withUnit(q.get(p + "maxjit"), "ms")],
      ["Loss", withUnit(q.get(p + "loss"), "%")],
      ["Order", withUnit(q.get(p + "order"), "%")],
      ["Discards", withUnit(q.get(p + "disc"), "%")],
    ];
    for (const [label, value, cls] of rows) {
      const tr = table.insertRow();
      if (cls) tr.className = cls;
      tr.insertCell().textContent = label;
      tr.insertCell().textContent = value;
    }
    $("dir-" + d).classList.add("finished");
    setProgress(d, 100);
  }
  $("result-texts").textContent += "VoIP: " + results.slice(0, 2000) + "\n\n";
}

function testQuery() {
  if (config.test === "capacity") return capacityQuery();
  if (config.test === "voip") return voipQuery();
  const q = [
    ["testtype", "speed"], ["sid", "site"], ["testto", config.server],
    ["testtime", config.testTime], ["dodownload", config.dir === "up" ? "no" : "yes"],
    ["doupload", config.dir === "down" ? "no" : "yes"], ["downtype", config.type],
    ["uptype", config.type], ["displayspeed", "app"], ["rttnumtests1", 3],
    ["rttnumtests2", 2], ["rttnumtests", 3], ["testid", -2], ["groupid", -1],
  ];
  // The agent reads the values as they stand (no decoding); all of them are plain words.
  return q.map(([k, v]) => "&" + k + "=" + v).join("");
}

// ---- Numbers as a person reads them ----

function rate(kbpsText) {
  if (kbpsText === undefined) return "-";
  if (!/^-?\d+$/.test(kbpsText)) return kbpsText;
  const kbps = Number(kbpsText);
  if (kbps < 0) return "-";
  if (kbps >= 1000000) return (kbps / 1000000).toFixed(2) + " Gbit/s";
  if (kbps >= 1000) return (kbps / 1000).toFixed(1) + " Mbit/s";
  return kbps + " kbit/s";
}

function withUnit(value, unit) {
  if (value === undefined) return "-";
  return /^-?[\d.]+$/.test(value) ? value + " " + unit : value;
}

// ---- One run ----

let run = null;

function newRun() {
  return {
    socket: null,
    current: config.dir === "up" ? "u" : "d",
    results: {},      // direction -> result query text
    audit: null,
    reportId: null,
    errors: [],
    shape: [],        // message kinds in order, repeats folded
    finished: false,
    timers: [],
    quietTimer: null, // after an error: ends the run when the agent has nothing more to say
  };
}

function dirName(d) { return d === "u" ? "Upload" : "Download"; }

function setProgress(d, pct) {
  const value = Math.max(0, Math.min(100, pct));
  $("bar-" + d).style.width = value + "%";
  $("pct-" + d).textContent = value >= 100 ? "finished" : value + "%";
}

function showResults(d, results) {
  const q = query(results);
  const table = $("results-" + d);
  table.textContent = "";
  const rows = config.test === "capacity" ? [
    ["Capacity", rate(q.get("bw")), "main"],
    ["Quality of service", withUnit(q.get("qos"), "%")],
    ["Packet size", withUnit(q.get("fps"), "bytes")],
    ["Packets per second", q.get("pps") || "-"],
  ] : [
    ["Speed", rate(q.get("bw")), "main"],
    ["Line speed", rate(q.get("line"))],
    ["Route speed", rate(q.get("route"))],
    ["Quality of service", withUnit(q.get("qos"), "%")],
    ["Pauses (max / avg)", withUnit(q.get("mp"), "ms") + " / " + withUnit(q.get("ap"), "ms")],
    ["Round trip (min / avg / max)",
      [q.get("rmin"), q.get("ravg"), q.get("rmax")].map((v) => v === undefined ? "-" : v)
        .join(" / ") + " ms"],
    ["Transport", q.get("type") || "-"],
    ["Sessions", q.get("sktused") || "-"],
  ];
  if (q.has("mtu")) rows.push(["MTU", q.get("mtu")]);
  for (const [label, value, cls] of rows) {
    const tr = table.insertRow();
    if (cls) tr.className = cls;
    tr.insertCell().textContent = label;
    tr.insertCell().textContent = value;
  }
  $("dir-" + d).classList.add("finished");
  setProgress(d, 100);
  $("result-texts").textContent += dirName(d) + ": " + results + "\n\n";
}

function finish(ok, title, detail) {
  if (run.finished) return;
  run.finished = true;
  for (const t of run.timers) clearTimeout(t);
  clearTimeout(run.quietTimer);
  $("done").hidden = false;
  $("done").className = "card done" + (ok ? "" : " failed");
  $("done-title").textContent = title;
  $("done-detail").textContent = detail;
  $("live").hidden = true;
  $("status").hidden = true;  // the banner takes its place
  for (const d of ["d", "u"]) {
    if (run.results[d] === undefined && !$("dir-" + d).classList.contains("off")) {
      $("pct-" + d).textContent = "no result";
    }
  }
  $("start").disabled = false;
  $("start").textContent = "Run again";
  try { run.socket.close(); } catch (e) { /* already closed */ }
  if (config.titleReport) {
    const lines = ["shape " + run.shape.join(","), "banner " + title, "detail " + detail,
      "repid " + (run.reportId === null ? "none" : run.reportId),
      "audit " + (run.audit === null ? "none" : run.audit.split("\n").length + " lines")];
    // A title is short (the browser cuts it): the leading keys of each result text only.
    for (const d of ["d", "u"]) if (run.results[d] !== undefined) {
      const q = query(run.results[d]);
      const keys = config.test === "capacity" ? ["dir", "bw", "qos", "fps", "pps"]
        : ["dir", "bw", "qos", "line", "type", "sktused", "rmin", "ravg", "rmax"];
      lines.push("result " + d + " " + keys.map((k) => "&" + k + "=" + (q.has(k) ? q.get(k) : "none")).join(""));
    }
    if (run.results.v !== undefined) {
      const q = query(run.results.v);
      lines.push("result v " + kVoipTitleKeys.map((k) => "&" + k + "=" + (q.has(k) ? q.get(k) : "none")).join(""));
    }
    for (const e of run.errors.slice(0, 3)) lines.push("error " + e.slice(0, 200));
    document.title = "done " + JSON.stringify({ ws: lines });
  } else {
    document.title = (config.test === "capacity" ? "Capacity test - " : "Speed test - ") + title;
  }
}

function onReportId(payload) {
  const q = query(payload);
  const id = q.get("repid");
  run.reportId = id === undefined ? null : id;
  const posted = run.reportId !== null && /^\d+$/.test(run.reportId);
  const measured = Object.keys(run.results).length > 0;
  const errors = run.errors.join("; ");
  const report = posted ? "Report id " + run.reportId : "The report was not sent.";
  if (posted && measured && !errors) {
    const parts = [report];
    if (q.has("gid")) parts.push("test id " + q.get("gid"));
    if (q.has("ct")) parts.push("connection " + q.get("ct"));
    finish(true, "Test complete", parts.join(", "));
  } else if (measured) {
    finish(false, "Test finished with errors", (errors ? errors + " " : "") + report);
  } else if (run.reportId !== null) {
    finish(false, "Test failed", (errors || "No results.") + " " + report);
  } else {
    finish(false, "Test failed", errors || "The agent ended the test.");
  }
}

function onMessage(text) {
  const m = parse(text);
  try {
    handle(m, text);
  } finally {
    if (run.errors.length && !run.finished) {
      clearTimeout(run.quietTimer);
      run.quietTimer = setTimeout(() => finish(false, "Test failed", run.errors.join("; ")),
        15000);
    }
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
      if (m.code === "01") {
        // The measurement of this direction has ended: the next one follows.
        setProgress(run.current, 100);
        run.current = "u";
      } else {
        setStatus(m.field1 !== "" || text.slice(14, 17) === "020" ? "The test has started."
          : "The test is initialising.", "running");
      }
      break;
    case 102:
      note("102/" + m.code);
      if (m.code === "01") run.errors.push("The agent does not know this test type");
      else setStatus("Connecting to the test server...", "running");
      break;
    case 103:
      note("103/" + m.code);
      setStatus("Waiting for the test server...", "running");
      break;
    case 104: {
      if (m.field1 === "tt=cp") break;
      const pct = /^\d+$/.test(m.field1) ? Number(m.field1) : 0;
      note(pct === 100 && m.field2 === "" ? "104/01 100" : "104/01");
      const detail = query(m.field2);
      const d = detail.get("d");
      if (d === "d" || d === "u") run.current = d;
      setProgress(run.current, pct);
      setStatus(dirName(run.current) + " test running...", "running");
      const cbw = detail.get("cbw");
      if (cbw !== undefined && /^\d+$/.test(cbw)) {
        $("live").hidden = false;
        $("live-speed").textContent = rate(cbw);
        $("live-dir").textContent = dirName(run.current).toLowerCase();
      }
      break;
    }
    case 106:
      note("106/" + m.code);
      setStatus("Reporting the results...", "running");
      break;
    case 107: {
      const payload = m.field1;
      const results = payload.startsWith("100") ? payload.slice(3) : payload;
      if (config.test === "voip") {
        note("107/" + m.code);
        run.results.v = results;
        showVoipResults(results);
        break;
      }
      const q = query(results);
      note("107/" + m.code + (q.get("init") === "01" ? " init" : ""));
      const named = { d: "d", u: "u", down: "d", up: "u" }[q.get("dir")];
      const d = named !== undefined ? named : run.current;
      const clean = results.replace(/&init=01$/, "");
      if (clean !== "") {
        run.results[d] = clean;
        showResults(d, clean);
      }
      break;
    }
    case 120:
      note("120/" + m.code);
      onReportId(m.field1);
      break;
    case 150:
      note("150/" + m.code);
      run.audit = m.field1.startsWith("&ad=") ? m.field1.slice(4) : m.field1;
      $("audit").textContent = run.audit;
      setStatus("Sending the report...", "running");
      break;
    case 400:
      note("400/" + m.code);
      run.errors.push(m.field1 || "error");
      setStatus("Error: " + m.field1, "failed");
      break;
    case 500:
      note("500/" + m.code);
      run.errors.push(m.field1 || "error");
      setStatus("Error: " + m.field1, "failed");
      break;
    default:
      note(m.n + "/" + m.code);
  }
}

function resetView() {
  for (const d of ["d", "u"]) {
    setProgress(d, 0);
    $("pct-" + d).textContent = "waiting";
    $("results-" + d).textContent = "";
    $("dir-" + d).className = "card dir";
  }
  if (config.dir === "down") $("dir-u").classList.add("off");
  if (config.dir === "up") $("dir-d").classList.add("off");
  $("done").hidden = true;
  $("status").hidden = false;
  $("live").hidden = true;
  $("audit").textContent = "";
  $("result-texts").textContent = "";
  $("log").textContent = "";
}

function start() {
  if (run && !run.finished) return;
  run = newRun();
  resetView();
  $("start").disabled = true;
  setStatus("Connecting to the agent at " + config.agentUrl + "...", "running");
  document.title = "Speed test - running";
  let socket;
  try {
    socket = new WebSocket(config.agentUrl);
  } catch (e) {
    finish(false, "Cannot reach the agent", String(e));
    return;
  }
  run.socket = socket;
  const directions = config.dir === "both" ? 2 : 1;
  const budget = config.test === "voip" ? config.voipSeconds * 1000 : directions * config.testTime;
  run.timers.push(setTimeout(() => finish(false, "Test failed",
    "No result from the agent in time"), budget + 90000));
  socket.onopen = () => {
    logLine("connected to " + config.agentUrl);
    const choose = command("10", 0, config.server, "dh=" + config.server);
    const ask = command("12", 0) + testQuery();
    socket.send(choose);
    logLine("sent  " + choose);
    socket.send(ask);
    logLine("sent  " + ask);
    setStatus("Asking the agent for a " + config.test + " test...", "running");
  };
  socket.onmessage = (event) => {
    if (!run.finished && typeof event.data === "string") onMessage(event.data);
  };
  socket.onerror = () => logLine("connection error");
  socket.onclose = (event) => {
    logLine("closed " + event.code);
    if (!run.finished) {
      finish(false, "Cannot reach the agent",
        "No connection to " + config.agentUrl + ": is the agent running?");
    }
  };
}

$("agent-url").textContent = config.agentUrl;
$("server-host").textContent = config.server;
$("directions").textContent = { both: "download, then upload", down: "download only",
  up: "upload only" }[config.dir] + (config.test === "capacity" ? "" : " (" + config.type + ")");
$("test-time").textContent = config.test === "capacity"
  ? "UDP capacity search up to " + config.capKBps + " kB/s per direction"
  : config.testTime / 1000 + " s per direction";
if (config.test === "capacity") document.querySelector("h1").textContent = "UDP capacity test";
if (config.test === "voip") {
  document.querySelector("h1").textContent = "VoIP test";
  $("directions").textContent = "both ways at once, SIP over " + config.sipType;
  $("test-time").textContent = config.voipSeconds + " s";
  $("dir-d").querySelector("h2").textContent = "Downstream";
  $("dir-u").querySelector("h2").textContent = "Upstream";
}
$("start").addEventListener("click", start);
resetView();
if (params.get("autostart") === "1") start();
