// Messengers: little pixel figures that walk the map's cables carrying an
// instruction, a delivery or a decision; labels that rise and fade over a
// point of the map; and the short reaction of whoever receives. They only
// animate: the board chooses routes, colours and what happens on arrival.
// Publishes one frozen global, Mensajeros. Needs Pixel (pixel.js) to draw.
"use strict";

var Mensajeros = (function () {
  var SPEED = 140; // pixels per second
  var STEP = 4; // one sprite cell at scale 4: positions move in whole cells
  var FRAME_MS = 140; // between the two leg frames
  var MAX_ACTIVE = 14;
  var W = 36;
  var H = 32;
  var SHORTEST_MS = 700;
  var LONGEST_MS = 3200;
  var DROP_MS = 360;
  var POP_MS = 1400;
  var REACTION_MS = 1300;

  // Read once: under reduced motion nothing walks, rises or reacts.
  var reducedMotion =
    typeof window.matchMedia === "function" &&
    window.matchMedia("(prefers-reduced-motion: reduce)").matches;

  // Messengers launched and not yet removed, counted through their delay
  // and their drop-off.
  var active = 0;

  // The figures of messengers that arrived, for the next ones: WebKit does
  // not give back part of each drawn canvas the page lets go.
  var spareCanvases = [];

  // The map's own layer, made on first use and found again afterwards.
  function layerOf(map) {
    for (var i = 0; i < map.children.length; i++) {
      if (map.children[i].classList.contains("mensajeros")) return map.children[i];
    }
    var layer = document.createElement("div");
    layer.className = "mensajeros";
    layer.setAttribute("aria-hidden", "true");
    map.appendChild(layer);
    return layer;
  }

  function segmentLength(a, b) {
    return Math.hypot(b[0] - a[0], b[1] - a[1]);
  }

  function routeLength(points) {
    var total = 0;
    for (var i = 1; i < points.length; i++) total += segmentLength(points[i - 1], points[i]);
    return total;
  }

  // The point at `distance` along the route and the horizontal direction of
  // the segment that holds it (negative leftwards, 0 vertical).
  function pointAt(points, distance) {
    var left = distance;
    for (var i = 1; i < points.length; i++) {
      var a = points[i - 1];
      var b = points[i];
      var length = segmentLength(a, b);
      var last = i === points.length - 1;
      if (left <= length || last) {
        var dx = b[0] - a[0];
        if (length === 0 || left >= length) return { x: b[0], y: b[1], dx: dx };
        var t = left / length;
        return { x: a[0] + dx * t, y: a[1] + (b[1] - a[1]) * t, dx: dx };
      }
      left -= length;
    }
  }

  function snap(value) {
    return Math.round(value / STEP) * STEP;
  }

  // Feet on the route: the figure stands above and centred on the point.
  function place(element, point) {
    element.style.transform = "translate(" + snap(point.x - W / 2) + "px, " + snap(point.y - H) + "px)";
    if (point.dx < 0) element.classList.add("izq");
    else if (point.dx > 0) element.classList.remove("izq");
  }

  function trip(map, options) {
    var o = options || {};
    var points = o.points;
    if (reducedMotion || active >= MAX_ACTIVE || !Array.isArray(points) || points.length < 2) {
      return Promise.resolve(false);
    }
    var body = o.body;
    var cargo = o.cargo;
    var delay = o.delay || 0;
    var length = routeLength(points);
    var duration = Math.min(LONGEST_MS, Math.max(SHORTEST_MS, (length / SPEED) * 1000));

    var element = document.createElement("div");
    element.className = "mensajero";
    element.hidden = true;
    var canvas = spareCanvases.pop() || document.createElement("canvas");
    // Setting a size, even the same, makes a canvas's bitmap again.
    if (canvas.width !== W) canvas.width = W;
    if (canvas.height !== H) canvas.height = H;
    element.appendChild(canvas);
    Pixel.drawSprite(canvas, "mensajero_a", body, false, cargo);
    place(element, pointAt(points, 0));
    layerOf(map).appendChild(element);
    active += 1;

    return new Promise(function (resolve) {
      var started = null;
      var legsChanged = 0;
      var legs = 0;

      function frame(now) {
        if (started === null) {
          started = now;
          legsChanged = now;
          element.hidden = false;
        }
        if (now - legsChanged >= FRAME_MS) {
          legs += 1;
          legsChanged = now;
          Pixel.drawSprite(canvas, legs % 2 === 1 ? "mensajero_b" : "mensajero_a", body, false, cargo);
        }
        var elapsed = Math.min(now - started, duration);
        place(element, pointAt(points, (elapsed / duration) * length));
        if (elapsed < duration) {
          requestAnimationFrame(frame);
          return;
        }
        element.classList.add("deja");
        resolve(true);
        setTimeout(function () {
          element.remove();
          active -= 1;
          if (spareCanvases.length < MAX_ACTIVE) spareCanvases.push(element.removeChild(canvas));
        }, DROP_MS);
      }

      function walk() {
        requestAnimationFrame(frame);
      }

      if (delay > 0) setTimeout(walk, delay);
      else walk();
    });
  }

  function pop(map, x, y, text, color) {
    if (reducedMotion) return;
    var label = document.createElement("div");
    label.className = "pop";
    label.textContent = text;
    label.style.left = Math.round(x) + "px";
    label.style.top = Math.round(y) + "px";
    if (color) label.style.color = color;
    layerOf(map).appendChild(label);
    setTimeout(function () {
      label.remove();
    }, POP_MS);
  }

  // The removal timer of each element's reaction, by class: a reaction that
  // starts over replaces it, so the earlier one's timer cannot cut it short.
  var reactions = new WeakMap();

  // Takes the class off and reads the layout once, so that setting it again
  // restarts its animation even while it is still running.
  function receive(target, className) {
    if (!target || reducedMotion) return;
    var name = className || "recibe";
    var timers = reactions.get(target);
    if (!timers) reactions.set(target, (timers = new Map()));
    clearTimeout(timers.get(name));
    target.classList.remove(name);
    void target.offsetWidth;
    target.classList.add(name);
    timers.set(
      name,
      setTimeout(function () {
        timers.delete(name);
        target.classList.remove(name);
      }, REACTION_MS),
    );
  }

  return Object.freeze({
    trip: trip,
    pop: pop,
    receive: receive,
    enabled: !reducedMotion,
  });
})();
