// The live view's page logic: follows posctl's snapshots (server-sent events from /events),
// draws the arena in camera pixels (y down, the SVG's own units), keeps each robot's trail of
// the last 10 s (on a canvas: long polylines are costly for the browser to paint as SVG), and sends a target when a robot is picked and the map is clicked. Its model,
// window.arenaView, holds what was drawn, so a test can read where each robot is on the map.
// When the stream drops the page says so and reconnects by itself. The page shares the machine
// with posctl, so it draws little: once per animation frame at most, only when a new snapshot
// came (a hidden tab, which gets no animation frames, once a second), and an attribute or text
// only when its value changed.
"use strict";

(function () {
  const SVG_NS = "http://www.w3.org/2000/svg";
  const TRAIL_MS = 10000;          // [ms] of trail kept per robot
  const TRAIL_STEP_PX = 1;         // [px] a trail grows only by points this far from its last
  const RECONNECT_MS = 2000;       // [ms] before a closed stream is opened again
  const GRID_PX = 80;              // [px] between grid lines
  // Trails and panels are redrawn this often, robots and targets at every snapshot: with many
  // robots the long polylines and the panels' text are most of the page's work, and the page
  // shares the machine with posctl.
  const SLOW_DRAW_MS = 250;        // [ms]
  const HIDDEN_DRAW_MS = 1000;     // [ms] between snapshots drawn while the tab is hidden
  const STATES = ["driving", "arrived", "halted", "lost", "binding", "waiting"];

  const token = new URLSearchParams(window.location.search).get("token") || "";
  const withToken = (path) => path + "?token=" + encodeURIComponent(token);
  const el = (id) => document.getElementById(id);

  const view = {
    connected: false,
    version: 0,                    // of the snapshot drawn last
    shown: 0,                      // snapshots drawn since the page was loaded
    image: { width: 0, height: 0 },
    arrivalPx: 0,
    tracker: null,
    prompt: null,
    robots: {},                    // by address: the snapshot's figures plus drawnX, drawnY
    selected: null,                // address of the robot a map click sends
    lastTarget: null,              // { status, text } of the last target sent
  };
  window.arenaView = view;

  const trails = new Map();        // address -> { state, points: [{ t, x, y }] }
  let pickedByPress = false;       // the click now ending began by picking a robot
  const drawn = new Map();         // address -> { group, body, hit, heading, label, target, ... }

  function svg(tag, attributes, parent) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attributes)) {
      node.setAttribute(k, v);
    }
    if (parent) {
      parent.appendChild(node);
    }
    return node;
  }

  // Sets an attribute only when its value changed: a write of the same value still makes the
  // browser work out style and paint again.
  function put(node, name, value) {
    const last = node.lastSet || (node.lastSet = {});
    if (last[name] !== value) {
      last[name] = value;
      node.setAttribute(name, value);
    }
  }

  function putText(node, text) {
    if (node.textContent !== text) {
      node.textContent = text;
    }
  }

  function setState(node, base, state) {
    const known = STATES.includes(state) ? state : "lost";
    put(node, "class", base + " " + known);
  }

  const fixed = (v, digits) => (v === null || v === undefined ? "–" : Number(v).toFixed(digits));

  // ---- The map ----

  function sizeArena(width, height) {
    if (width === view.image.width && height === view.image.height) {
      return;
    }
    view.image = { width, height };
    for (const layer of [el("backdrop"), el("arena")]) {
      layer.setAttribute("viewBox", "0 0 " + width + " " + height);
    }
    const floor = el("floor");
    floor.setAttribute("width", width);
    floor.setAttribute("height", height);
    const grid = el("grid");
    grid.textContent = "";
    for (let x = GRID_PX; x < width; x += GRID_PX) {
      svg("line", { x1: x, y1: 0, x2: x, y2: height }, grid);
    }
    for (let y = GRID_PX; y < height; y += GRID_PX) {
      svg("line", { x1: 0, y1: y, x2: width, y2: y }, grid);
    }
  }

  function shapesFor(address) {
    let shapes = drawn.get(address);
    if (shapes) {
      return shapes;
    }
    const target = svg("g", {}, el("targets"));
    const arrival = svg("circle", { class: "arrival" }, target);
    const crossA = svg("line", { class: "cross" }, target);
    const crossB = svg("line", { class: "cross" }, target);
    const targetLabel = svg("text", { "text-anchor": "start" }, target);
    targetLabel.textContent = String(address);
    // The robot's shapes are drawn around its centre and the group moves them there, so a
    // snapshot changes one transform per robot rather than the geometry of four shapes.
    const group = svg("g", { "data-address": address }, el("robots"));
    // A disc a few pixels across is hard to hit: a larger clear disc takes the clicks.
    const hit = svg("circle", { class: "hit", cx: 0, cy: 0 }, group);
    const body = svg("circle", { class: "body", cx: 0, cy: 0 }, group);
    const heading = svg("line", { class: "heading", x1: 0, y1: 0 }, group);
    const label = svg("text", { "text-anchor": "middle", x: 0 }, group);
    label.textContent = String(address);
    // Picked as the button goes down: a driving robot may have moved on by the time it comes
    // up, and the click then belongs to the map, which must not take it as a target.
    group.addEventListener("pointerdown", (event) => {
      event.stopPropagation();
      pickedByPress = true;
      select(address);
    });
    shapes = { group, hit, body, heading, label, target, arrival, crossA, crossB, targetLabel,
               state: null };
    drawn.set(address, shapes);
    return shapes;
  }

  // Where the robot's disc is in the map's units: its centre moved by its group.
  function drawnCentre(s) {
    const moved = s.group.transform.baseVal.consolidate();
    const m = moved ? moved.matrix : { e: 0, f: 0 };
    return { x: m.e + s.body.cx.baseVal.value, y: m.f + s.body.cy.baseVal.value };
  }

  function drawRobot(r, now) {
    const s = shapesFor(r.address);
    const radius = Math.max(r.diameterPx / 2, 3);
    const a = (r.headingDeg * Math.PI) / 180;
    const selected = view.selected === r.address;
    s.state = r.state;
    setState(s.group, "robot" + (selected ? " selected" : ""), r.state);
    put(s.group, "data-x", r.x);
    put(s.group, "data-y", r.y);
    put(s.group, "data-state", r.state);
    put(s.group, "transform", "translate(" + r.x + " " + r.y + ")");
    put(s.body, "r", radius);
    put(s.hit, "r", Math.max(radius, 16));
    // Heading counter-clockwise from +x with y down: the image direction is (cos, -sin).
    put(s.heading, "x2", radius * Math.cos(a));
    put(s.heading, "y2", -radius * Math.sin(a));
    put(s.label, "y", -radius - 4);

    setState(s.target, "target", r.state);
    put(s.arrival, "cx", r.target.x);
    put(s.arrival, "cy", r.target.y);
    put(s.arrival, "r", view.arrivalPx);
    const c = 6;  // [px] half the cross
    put(s.crossA, "x1", r.target.x - c);
    put(s.crossA, "y1", r.target.y - c);
    put(s.crossA, "x2", r.target.x + c);
    put(s.crossA, "y2", r.target.y + c);
    put(s.crossB, "x1", r.target.x - c);
    put(s.crossB, "y1", r.target.y + c);
    put(s.crossB, "x2", r.target.x + c);
    put(s.crossB, "y2", r.target.y - c);
    put(s.targetLabel, "x", r.target.x + c + 2);
    put(s.targetLabel, "y", r.target.y - c);

    let kept = trails.get(r.address);
    if (!kept) {
      kept = { state: r.state, points: [] };
      trails.set(r.address, kept);
    }
    kept.state = r.state;
    const trail = kept.points;
    const last = trail[trail.length - 1];
    if (r.state !== "binding" &&
        (!last || Math.hypot(r.x - last.x, r.y - last.y) >= TRAIL_STEP_PX)) {
      trail.push({ t: now, x: r.x, y: r.y });
    }
    while (trail.length > 0 && now - trail[0].t > TRAIL_MS) {
      trail.shift();
    }

    view.robots[r.address] = Object.assign({}, r, {
      drawnX: drawnCentre(s).x,
      drawnY: drawnCentre(s).y,
      trailPoints: trail.length,
    });
  }

  function forget(address) {
    const s = drawn.get(address);
    for (const node of [s.group, s.target]) {
      node.remove();
    }
    drawn.delete(address);
    panels.get(address).panel.remove();
    panels.delete(address);
    trails.delete(address);
    delete view.robots[address];
    if (view.selected === address) {
      view.selected = null;
    }
  }

  // ---- The trails ----

  const TRAIL_SCALE = 2;           // canvas pixels per image pixel, for lines that stay sharp
  const colours = {};              // state -> its colour, as the style sheet gives it

  function colourOf(state) {
    if (!(state in colours)) {
      const probe = document.createElement("span");
      probe.className = STATES.includes(state) ? state : "lost";
      document.body.appendChild(probe);
      colours[state] = getComputedStyle(probe).getPropertyValue("--colour").trim();
      probe.remove();
    }
    return colours[state];
  }

  function drawTrails() {
    const canvas = el("trails");
    const width = view.image.width * TRAIL_SCALE;
    const height = view.image.height * TRAIL_SCALE;
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const g = canvas.getContext("2d");
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, width, height);
    g.setTransform(TRAIL_SCALE, 0, 0, TRAIL_SCALE, 0, 0);
    g.lineWidth = 1.5;
    g.lineJoin = "round";
    g.globalAlpha = 0.6;
    for (const { state, points } of trails.values()) {
      if (points.length < 2) {
        continue;
      }
      g.strokeStyle = colourOf(state);
      g.beginPath();
      g.moveTo(points[0].x, points[0].y);
      for (let i = 1; i < points.length; ++i) {
        g.lineTo(points[i].x, points[i].y);
      }
      g.stroke();
    }
  }

  // ---- The panels ----

  const FIGURES = ["particle", "centre", "heading", "wheels", "target", "distance", "battery"];
  const panels = new Map();        // address -> { panel, title, values: { name: dd } }

  // Panels are kept and only their text changes, so a click is not lost to a redraw.
  function panelFor(address) {
    let p = panels.get(address);
    if (p) {
      return p;
    }
    const panel = document.createElement("section");
    panel.dataset.address = address;
    const title = document.createElement("h2");
    const list = document.createElement("dl");
    const values = {};
    for (const name of FIGURES) {
      const dt = document.createElement("dt");
      dt.textContent = name;
      values[name] = document.createElement("dd");
      list.append(dt, values[name]);
    }
    panel.append(title, list);
    panel.addEventListener("click", () => select(address));
    el("panels").appendChild(panel);
    p = { panel, title, values, state: null };
    panels.set(address, p);
    return p;
  }

  function drawPanel(r) {
    const p = panelFor(r.address);
    p.state = r.state;
    setState(p.panel, "panel" + (view.selected === r.address ? " selected" : ""), r.state);
    putText(p.title, "robot " + r.address + ": " + r.state + (r.reason ? " (" + r.reason + ")" : ""));
    const v = p.values;
    putText(v.particle, String(r.particle));
    putText(v.centre, fixed(r.x, 1) + ", " + fixed(r.y, 1) + " px");
    putText(v.heading, fixed(r.headingDeg, 1) + "\u00b0");
    putText(v.wheels, r.wheels.left + " / " + r.wheels.right);
    putText(v.target, r.target.x + ", " + r.target.y + " px");
    putText(v.distance, fixed(r.distancePx, 1) + " px");
    putText(v.battery, r.batteryPct + " %");
  }

  // ---- A snapshot ----

  let lastSlowDraw = -Infinity;     // [ms] when trails and panels were drawn last

  function show(snapshot) {
    const now = performance.now();
    const slow = now - lastSlowDraw >= SLOW_DRAW_MS;
    if (slow) {
      lastSlowDraw = now;
    }
    sizeArena(snapshot.image.width, snapshot.image.height);
    view.arrivalPx = snapshot.arrivalPx;
    view.tracker = snapshot.tracker;
    view.prompt = snapshot.prompt;
    const present = new Set();
    for (const r of snapshot.robots) {
      present.add(r.address);
      drawRobot(r, now);
      // A new robot gets its panel at once.
      if (slow || !panels.has(r.address)) {
        drawPanel(r);
      }
    }
    for (const address of Array.from(drawn.keys())) {
      if (!present.has(address)) {
        forget(address);
      }
    }
    if (slow) {
      drawTrails();
    }

    const t = snapshot.tracker;
    putText(el("rate"), "tracker: " + fixed(t.rateHz, 0) + " Hz");
    const banner = el("banner");
    setHidden(banner, !t.stale);
    putText(banner, t.stale ? "Tracking lost: no tracker data for " + fixed(t.ageS, 1) + " s" : "");
    const prompt = el("prompt");
    setHidden(prompt, !snapshot.prompt);
    putText(prompt, snapshot.prompt
      ? "posctl waits for target " + snapshot.prompt.axis + " of robot " + snapshot.prompt.address
      : "");
    view.version = snapshot.version;
    view.shown += 1;
  }

  // ---- Picking and sending ----

  function select(address) {
    view.selected = address;
    for (const [a, s] of drawn) {
      setState(s.group, "robot" + (a === address ? " selected" : ""), s.state);
    }
    for (const [a, p] of panels) {
      setState(p.panel, "panel" + (a === address ? " selected" : ""), p.state);
    }
    say(address === null ? "" : "robot " + address + " picked: click the map to send it there", false);
  }

  function say(text, refused) {
    const message = el("message");
    message.textContent = text;
    message.className = refused ? "refused" : "";
  }

  async function sendTarget(address, x, y) {
    let status = 0;
    let text = "";
    try {
      const response = await fetch(withToken("/target"), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ address, x, y }),
      });
      status = response.status;
      const answer = await response.json();
      text = status === 202
        ? "robot " + address + " sent to (" + x + ", " + y + ")"
        : "refused: " + answer.error;
    } catch (error) {
      text = "not sent: posctl cannot be reached";
    }
    view.lastTarget = { status, text };
    say(text, status !== 202);
  }

  function onMapClick(event) {
    if (pickedByPress) {
      pickedByPress = false;
      return;
    }
    if (view.selected === null) {
      say("pick a robot first: click it or its panel", true);
      return;
    }
    const arena = el("arena");
    const point = arena.createSVGPoint();
    point.x = event.clientX;
    point.y = event.clientY;
    const p = point.matrixTransform(arena.getScreenCTM().inverse());
    // The pixel the click fell in.
    sendTarget(view.selected, Math.floor(p.x), Math.floor(p.y));
  }

  // ---- The stream ----

  // Called at every event: a write even of the same text would have the page laid out and
  // painted again.
  function setConnected(up, text) {
    view.connected = up;
    const mark = el("connection");
    putText(mark, text);
    put(mark, "class", up ? "up" : "down");
  }

  function setHidden(node, hidden) {
    if (node.hidden !== hidden) {
      node.hidden = hidden;
    }
  }

  // The newest snapshot not drawn yet; drawn at the next animation frame, so snapshots that
  // come faster than the page draws are skipped, not queued.
  let waiting = null;
  let frameAsked = false;

  function drawWaiting() {
    frameAsked = false;
    const snapshot = waiting;
    waiting = null;
    if (snapshot) {
      show(snapshot);
    }
  }

  function askForFrame() {
    frameAsked = true;
    if (document.hidden) {
      window.setTimeout(drawWaiting, HIDDEN_DRAW_MS);
    } else {
      window.requestAnimationFrame(drawWaiting);
    }
  }

  function receive(snapshot) {
    waiting = snapshot;
    if (!frameAsked) {
      askForFrame();
    }
  }

  function connect() {
    const source = new EventSource(withToken("/events"));
    source.onopen = () => setConnected(true, "live");
    source.onmessage = (event) => {
      setConnected(true, "live");
      receive(JSON.parse(event.data));
    };
    source.onerror = () => {
      setConnected(false, "disconnected: posctl is not answering, retrying");
      if (source.readyState === EventSource.CLOSED) {
        // Refused rather than unreachable: posctl started again with a new token (asked for, or
        // for that run only when the kept one could not be used).
        source.close();
        fetch(withToken("/state")).then((response) => {
          if (response.status === 403) {
            setConnected(false, "disconnected: posctl has a new token; open the address it printed");
          }
        }).catch(() => {});
        window.setTimeout(connect, RECONNECT_MS);
      }
    };
  }

  document.addEventListener("DOMContentLoaded", () => {
    el("arena").addEventListener("click", onMapClick);
    // A press on the map itself starts a click that is a target.
    el("arena").addEventListener("pointerdown", () => {
      pickedByPress = false;
    });
    // Shown again, the next frame draws the newest snapshot rather than the hidden tab's timer;
    // hidden, the frame asked for never comes, and the timer draws it.
    document.addEventListener("visibilitychange", () => {
      if (waiting) {
        askForFrame();
      }
    });
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        select(null);
      }
    });
    connect();
  });
})();
