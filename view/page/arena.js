// The live view's page logic: follows posctl's snapshots (server-sent events from /events),
// draws the arena in camera pixels (y down, the SVG's own units), keeps each robot's trail of
// the last 10 s, and sends a target when a robot is picked and the map is clicked. Its model,
// window.arenaView, holds what was drawn, so a test can read where each robot is on the map.
// When the stream drops the page says so and reconnects by itself.
"use strict";

(function () {
  const SVG_NS = "http://www.w3.org/2000/svg";
  const TRAIL_MS = 10000;          // [ms] of trail kept per robot
  const RECONNECT_MS = 2000;       // [ms] before a closed stream is opened again
  const GRID_PX = 80;              // [px] between grid lines
  // Trails and panels are redrawn this often, robots and targets at every snapshot: with many
  // robots the long polylines and the panels' text are most of the page's work, and the page
  // shares the machine with posctl.
  const SLOW_DRAW_MS = 250;        // [ms]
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

  const trails = new Map();        // address -> [{ t, x, y }]
  let pickedByPress = false;       // the click now ending began by picking a robot
  const drawn = new Map();         // address -> { group, body, hit, heading, label, trail, target }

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

  function setState(node, base, state) {
    const known = STATES.includes(state) ? state : "lost";
    node.setAttribute("class", base + " " + known);
  }

  const fixed = (v, digits) => (v === null || v === undefined ? "–" : Number(v).toFixed(digits));

  // ---- The map ----

  function sizeArena(width, height) {
    if (width === view.image.width && height === view.image.height) {
      return;
    }
    view.image = { width, height };
    const arena = el("arena");
    arena.setAttribute("viewBox", "0 0 " + width + " " + height);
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
    const trail = svg("polyline", { points: "" }, el("trails"));
    const target = svg("g", {}, el("targets"));
    const arrival = svg("circle", { class: "arrival" }, target);
    const crossA = svg("line", { class: "cross" }, target);
    const crossB = svg("line", { class: "cross" }, target);
    const targetLabel = svg("text", { "text-anchor": "start" }, target);
    targetLabel.textContent = String(address);
    const group = svg("g", { "data-address": address }, el("robots"));
    // A disc a few pixels across is hard to hit: a larger clear disc takes the clicks.
    const hit = svg("circle", { class: "hit" }, group);
    const body = svg("circle", { class: "body" }, group);
    const heading = svg("line", { class: "heading" }, group);
    const label = svg("text", { "text-anchor": "middle" }, group);
    label.textContent = String(address);
    // Picked as the button goes down: a driving robot may have moved on by the time it comes
    // up, and the click then belongs to the map, which must not take it as a target.
    group.addEventListener("pointerdown", (event) => {
      event.stopPropagation();
      pickedByPress = true;
      select(address);
    });
    shapes = { group, hit, body, heading, label, trail, target, arrival, crossA, crossB, targetLabel };
    drawn.set(address, shapes);
    return shapes;
  }

  function drawRobot(r, now, slow) {
    const s = shapesFor(r.address);
    const radius = Math.max(r.diameterPx / 2, 3);
    const a = (r.headingDeg * Math.PI) / 180;
    const selected = view.selected === r.address;
    setState(s.group, "robot" + (selected ? " selected" : ""), r.state);
    s.group.setAttribute("data-x", r.x);
    s.group.setAttribute("data-y", r.y);
    s.group.setAttribute("data-state", r.state);
    s.body.setAttribute("cx", r.x);
    s.body.setAttribute("cy", r.y);
    s.body.setAttribute("r", radius);
    s.hit.setAttribute("cx", r.x);
    s.hit.setAttribute("cy", r.y);
    s.hit.setAttribute("r", Math.max(radius, 16));
    // Heading counter-clockwise from +x with y down: the image direction is (cos, -sin).
    s.heading.setAttribute("x1", r.x);
    s.heading.setAttribute("y1", r.y);
    s.heading.setAttribute("x2", r.x + radius * Math.cos(a));
    s.heading.setAttribute("y2", r.y - radius * Math.sin(a));
    s.label.setAttribute("x", r.x);
    s.label.setAttribute("y", r.y - radius - 4);

    setState(s.target, "target", r.state);
    s.arrival.setAttribute("cx", r.target.x);
    s.arrival.setAttribute("cy", r.target.y);
    s.arrival.setAttribute("r", view.arrivalPx);
    const c = 6;  // [px] half the cross
    s.crossA.setAttribute("x1", r.target.x - c);
    s.crossA.setAttribute("y1", r.target.y - c);
    s.crossA.setAttribute("x2", r.target.x + c);
    s.crossA.setAttribute("y2", r.target.y + c);
    s.crossB.setAttribute("x1", r.target.x - c);
    s.crossB.setAttribute("y1", r.target.y + c);
    s.crossB.setAttribute("x2", r.target.x + c);
    s.crossB.setAttribute("y2", r.target.y - c);
    s.targetLabel.setAttribute("x", r.target.x + c + 2);
    s.targetLabel.setAttribute("y", r.target.y - c);

    let trail = trails.get(r.address);
    if (!trail) {
      trail = [];
      trails.set(r.address, trail);
    }
    if (r.state !== "binding") {
      trail.push({ t: now, x: r.x, y: r.y });
    }
    while (trail.length > 0 && now - trail[0].t > TRAIL_MS) {
      trail.shift();
    }
    if (slow) {
      setState(s.trail, "trail", r.state);
      s.trail.setAttribute("points", trail.map((p) => p.x + "," + p.y).join(" "));
    }

    view.robots[r.address] = Object.assign({}, r, {
      drawnX: parseFloat(s.body.getAttribute("cx")),
      drawnY: parseFloat(s.body.getAttribute("cy")),
      trailPoints: trail.length,
    });
  }

  function forget(address) {
    const s = drawn.get(address);
    for (const node of [s.group, s.trail, s.target]) {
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
    p = { panel, title, values };
    panels.set(address, p);
    return p;
  }

  function drawPanel(r) {
    const p = panelFor(r.address);
    setState(p.panel, "panel" + (view.selected === r.address ? " selected" : ""), r.state);
    p.title.textContent = "robot " + r.address + ": " + r.state + (r.reason ? " (" + r.reason + ")" : "");
    const v = p.values;
    v.particle.textContent = String(r.particle);
    v.centre.textContent = fixed(r.x, 1) + ", " + fixed(r.y, 1) + " px";
    v.heading.textContent = fixed(r.headingDeg, 1) + "\u00b0";
    v.wheels.textContent = r.wheels.left + " / " + r.wheels.right;
    v.target.textContent = r.target.x + ", " + r.target.y + " px";
    v.distance.textContent = fixed(r.distancePx, 1) + " px";
    v.battery.textContent = r.batteryPct + " %";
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
      drawRobot(r, now, slow);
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

    const t = snapshot.tracker;
    el("rate").textContent = "tracker: " + fixed(t.rateHz, 0) + " Hz";
    const banner = el("banner");
    banner.hidden = !t.stale;
    banner.textContent = t.stale ? "Tracking lost: no tracker data for " + fixed(t.ageS, 1) + " s" : "";
    const prompt = el("prompt");
    prompt.hidden = !snapshot.prompt;
    prompt.textContent = snapshot.prompt
      ? "posctl waits for target " + snapshot.prompt.axis + " of robot " + snapshot.prompt.address
      : "";
    view.version = snapshot.version;
    view.shown += 1;
  }

  // ---- Picking and sending ----

  function select(address) {
    view.selected = address;
    for (const [a, s] of drawn) {
      s.group.classList.toggle("selected", a === address);
    }
    for (const [a, p] of panels) {
      p.panel.classList.toggle("selected", a === address);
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

  function setConnected(up, text) {
    view.connected = up;
    const mark = el("connection");
    mark.textContent = text;
    mark.className = up ? "up" : "down";
  }

  function connect() {
    const source = new EventSource(withToken("/events"));
    source.onopen = () => setConnected(true, "live");
    source.onmessage = (event) => {
      setConnected(true, "live");
      show(JSON.parse(event.data));
    };
    source.onerror = () => {
      setConnected(false, "disconnected: posctl is not answering, retrying");
      if (source.readyState === EventSource.CLOSED) {
        // Refused rather than unreachable: a posctl started again has a token of its own.
        source.close();
        fetch(withToken("/state")).then((response) => {
          if (response.status === 403) {
            setConnected(false, "disconnected: posctl was restarted; open the address it printed");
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
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        select(null);
      }
    });
    connect();
  });
})();
