/*
 * Builds the two halves of a browser view of the running server: a constant HTML page and a JSON
 * text whose keys the page's script reads by name. A key changed in live_view_json must change in
 * the script's show, drawMap or drawPlot too. Health, readiness, world size and races are written
 * on each call, and the rest comes from the published figures. Without figures the same keys still
 * appear, holding zeros and empty arrays, so the script needs no special case. The page string is
 * the only thing kept between calls.
 */
#include "server/live_view.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "shared/game_data.h"

namespace talvor {

namespace {

// Turns a colour into the "#rrggbb" form that the script hands to the canvas and the legend; only
// r, g and b are read. For example r 1, g 0.5, b 0 gives 255, 128 (127.5 rounded away from zero)
// and 0, so "#ff8000".
std::string hex_colour(const Color& c) {
    // Clamping comes before scaling because a channel of 1.2 would otherwise become 306, three hex
    // digits, and the string would no longer be a six-digit colour.
    auto byte = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return fmt::format("#{:02x}{:02x}{:02x}", byte(c.r), byte(c.g), byte(c.b));
}

// Rounds to one decimal, 12.34 to 12.3, which keeps the dots' JSON short. On a 260 pixel map of
// the 400 metre world a tenth of a metre is 0.065 pixels, so the loss cannot be seen.
double tenth(double v) { return std::round(v * 10.0) / 10.0; }

// Kept in one literal: the page must stand alone, so that it works on a host without internet.
const char* const PAGE = R"PAGE(<!doctype html>
<html lang="tr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Talvor · sunucu</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; padding: 16px 20px; background: #10141a; color: #e6e9ee;
         font: 15px/1.4 "DejaVu Sans", system-ui, sans-serif; }
  header { display: flex; align-items: baseline; gap: 14px; margin-bottom: 14px; }
  h1 { font-size: 22px; margin: 0; font-weight: 600; }
  #status { padding: 2px 10px; border-radius: 10px; font-size: 14px; background: #444; }
  #status.ok { background: #1f7a3a; } #status.warn { background: #9a6a12; } #status.bad { background: #9b2b2b; }
  #age { color: #9aa3ad; font-size: 13px; }
  .tiles { display: flex; flex-wrap: wrap; gap: 10px; margin-bottom: 14px; }
  .tile { background: #1a2029; border-radius: 8px; padding: 8px 14px; min-width: 130px; }
  .tile .v { font-size: 24px; font-weight: 600; }
  .tile .k { color: #9aa3ad; font-size: 13px; }
  .row { display: flex; flex-wrap: wrap; gap: 14px; align-items: flex-start; }
  .card { background: #1a2029; border-radius: 8px; padding: 8px 10px 10px; }
  .card h2 { font-size: 14px; font-weight: 600; margin: 0 0 6px; }
  .legend { display: flex; gap: 16px; margin: 4px 0 12px; font-size: 13px; color: #c8ced6; }
  .legend i { display: inline-block; width: 10px; height: 10px; border-radius: 5px; margin-right: 6px; }
  canvas { display: block; }
</style>
</head>
<body>
<header><h1>Talvor · sunucu</h1><span id="status">bağlanıyor</span><span id="age"></span></header>
<div class="tiles">
  <div class="tile"><div class="v" id="online">–</div><div class="k">çevrimiçi oyuncu</div></div>
  <div class="tile"><div class="v" id="logins">–</div><div class="k">giriş / dakika</div></div>
  <div class="tile"><div class="v" id="corrections">–</div><div class="k">düzeltme / dakika</div></div>
  <div class="tile"><div class="v" id="backlog">–</div><div class="k">kayıt kuyruğu</div></div>
  <div class="tile"><div class="v" id="layercount">–</div><div class="k">katman</div></div>
  <div class="tile"><div class="v" id="uptime">–</div><div class="k">çalışma süresi</div></div>
</div>
<div class="card" style="margin-bottom:14px; display:inline-block">
  <h2>Ağ tick'i ve kare süresi (ms, son 5 dakika)</h2>
  <canvas id="plot" width="640" height="170"></canvas>
</div>
<div class="legend" id="legend"></div>
<div class="row" id="maps"></div>
<script>
"use strict";
const BG = "#17301f", GRID = "#24452e";
let MAP = 260;  // smaller maps when there are many layers
const maps = new Map();
function setupCanvas(c, w, h) {
  const r = window.devicePixelRatio || 1;
  c.width = Math.round(w * r); c.height = Math.round(h * r);
  c.style.width = w + "px"; c.style.height = h + "px";
  const g = c.getContext("2d"); g.setTransform(r, 0, 0, r, 0, 0); return g;
}
function mapCard(layer) {
  let m = maps.get(layer);
  if (m) return m;
  const card = document.createElement("div"); card.className = "card";
  const title = document.createElement("h2"); card.appendChild(title);
  const canvas = document.createElement("canvas"); card.appendChild(canvas);
  m = { card, title, canvas, size: 0 };
  maps.set(layer, m);
  return m;
}
function drawMap(m, L, d) {
  if (m.size !== MAP) { m.ctx = setupCanvas(m.canvas, MAP, MAP); m.size = MAP; }
  const g = m.ctx, half = d.world_size / 2, s = MAP / d.world_size;
  g.fillStyle = BG; g.fillRect(0, 0, MAP, MAP);
  g.strokeStyle = GRID; g.lineWidth = 1;
  for (let v = -half; v <= half; v += 50) {
    const p = Math.round((v + half) * s) + 0.5;
    g.beginPath(); g.moveTo(p, 0); g.lineTo(p, MAP); g.moveTo(0, p); g.lineTo(MAP, p); g.stroke();
  }
  for (let i = 0; i + 2 < L.dots.length; i += 3) {
    const x = (L.dots[i] + half) * s, y = (L.dots[i + 1] + half) * s;
    const race = d.races[L.dots[i + 2]];
    g.fillStyle = race ? race.color : "#ffffff";
    g.beginPath(); g.arc(x, y, 3.5, 0, 2 * Math.PI); g.fill();
  }
  m.title.textContent = "Katman " + L.layer + " · " + L.count + " oyuncu";
}
function drawPlot(d) {
  const c = document.getElementById("plot");
  const W = 640, H = 170, left = 44, right = 120, top = 8, bottom = 22;
  const g = c.__g || (c.__g = setupCanvas(c, W, H));
  g.clearRect(0, 0, W, H);
  const n = 300, pw = W - left - right, ph = H - top - bottom;
  let max = 1;
  for (const v of d.tick_ms) max = Math.max(max, v);
  for (const v of d.frame_ms) max = Math.max(max, v);
  const step = max <= 2 ? 0.5 : max <= 5 ? 1 : max <= 20 ? 5 : max <= 50 ? 10 : max <= 200 ? 50 : 250;
  max = Math.ceil(max / step) * step;
  g.font = "12px DejaVu Sans, sans-serif"; g.fillStyle = "#9aa3ad"; g.strokeStyle = "#2a323d";
  g.textAlign = "right"; g.textBaseline = "middle";
  for (let v = 0; v <= max + 1e-9; v += step) {
    const y = top + ph - v / max * ph;
    g.beginPath(); g.moveTo(left, Math.round(y) + 0.5); g.lineTo(left + pw, Math.round(y) + 0.5); g.stroke();
    g.fillText(String(+v.toFixed(1)), left - 6, y);
  }
  g.textAlign = "center"; g.textBaseline = "top";
  for (let m = 0; m <= 5; m++) g.fillText(m === 5 ? "şimdi" : "-" + (5 - m) + " dk", left + m * pw / 5, top + ph + 5);
  function line(values, colour) {
    g.strokeStyle = colour; g.lineWidth = 1.5; g.beginPath();
    const off = n - values.length;
    values.forEach((v, i) => {
      const x = left + (off + i) * pw / (n - 1), y = top + ph - v / max * ph;
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
  }
  line(d.frame_ms, "#f0b44c");
  line(d.tick_ms, "#5cc8ff");
  g.textAlign = "left"; g.textBaseline = "middle";
  const last = a => a.length ? a[a.length - 1].toFixed(2) : "–";
  g.fillStyle = "#5cc8ff"; g.fillText("ağ tick'i " + last(d.tick_ms), left + pw + 10, top + 14);
  g.fillStyle = "#f0b44c"; g.fillText("en uzun kare " + last(d.frame_ms), left + pw + 10, top + 34);
}
function duration(s) {
  s = Math.floor(s);
  const h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60);
  return h > 0 ? h + " sa " + m + " dk" : m > 0 ? m + " dk " + (s % 60) + " sn" : s + " sn";
}
function show(d) {
  const st = document.getElementById("status");
  st.textContent = d.draining ? "kapanıyor" : d.ready ? "hazır" : d.healthy ? "hazırlanıyor" : "yanıt vermiyor";
  st.className = d.draining ? "warn" : d.ready ? "ok" : d.healthy ? "warn" : "bad";
  document.getElementById("age").textContent = "";
  document.getElementById("online").textContent = d.online;
  document.getElementById("logins").textContent = d.logins_minute;
  document.getElementById("corrections").textContent = d.corrections_minute;
  document.getElementById("backlog").textContent = d.store_backlog;
  document.getElementById("layercount").textContent = d.layers.length;
  document.getElementById("uptime").textContent = duration(d.uptime_s);
  const legend = document.getElementById("legend");
  if (!legend.childElementCount)
    for (const r of d.races) {
      const span = document.createElement("span"), dot = document.createElement("i");
      dot.style.background = r.color; span.appendChild(dot); span.appendChild(document.createTextNode(r.name));
      legend.appendChild(span);
    }
  MAP = d.layers.length <= 8 ? 260 : d.layers.length <= 24 ? 180 : 120;
  const seen = new Set(), row = document.getElementById("maps");
  for (const L of d.layers) {
    const m = mapCard(L.layer); seen.add(L.layer);
    drawMap(m, L, d);
    row.appendChild(m.card);
  }
  for (const [layer, m] of maps) if (!seen.has(layer)) { m.card.remove(); maps.delete(layer); }
  drawPlot(d);
}
let lastGood = 0;
async function refresh() {
  try {
    const r = await fetch("view.json", { cache: "no-store" });
    if (!r.ok) throw new Error(r.status);
    show(await r.json());
    lastGood = Date.now();
  } catch (e) {
    const st = document.getElementById("status");
    st.textContent = "sunucuya ulaşılamıyor"; st.className = "bad";
    if (lastGood) document.getElementById("age").textContent =
      "son veri " + Math.round((Date.now() - lastGood) / 1000) + " sn önce";
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)PAGE";

}  // namespace

// The string is built from the literal on the first call and reused from then on. The language
// makes that first construction safe against concurrent callers, and the returned reference stays
// valid until the program's statics are destroyed.
const std::string& live_view_page() {
    static const std::string page = PAGE;
    return page;
}

// Writes the part that needs no figures first, then either the empty defaults or the published
// figures, with the dots grouped by layer. The pointer is only read during the call, so the caller
// must keep the figures alive and unchanged until it returns.
std::string live_view_json(const ServerFigures* figures, const LiveFigures& live) {
    using nlohmann::json;
    json out = json::object();
    // The same one-second limit as talvor_up in metrics_text; change both together, or the page
    // and the metrics will disagree about a slow frame.
    out["healthy"] = live.since_last_frame_s <= 1.0;
    out["ready"] = live.ready;
    out["draining"] = live.draining;
    // The script takes its scale and origin from this value: with 400 on a 260 pixel map, x = -200
    // lands on pixel 0, x = 0 on 130 and x = 200 on 260.
    out["world_size"] = LIVE_VIEW_WORLD_SIZE;
    json races = json::array();
    // The order matters: the third number of a dot is used by the script as an index into this
    // array. An index with no entry is drawn white.
    for (const GameData::Race& r : GameData::RACES)
        races.push_back({{"name", std::string(r.name)}, {"color", hex_colour(r.color)}});
    out["races"] = std::move(races);
    // Made an array explicitly, since a default json value is null and the script reads
    // layers.length even when there are no layers.
    json layers = json::array();
    // Each key the script reads must be set here too. A missing array would make show throw, and
    // refresh would then report the server as unreachable although it had answered.
    if (!figures) {
        out["online"] = 0;
        out["logins_minute"] = 0;
        out["corrections_minute"] = 0;
        out["store_backlog"] = 0;
        out["uptime_s"] = 0;
        out["layers"] = std::move(layers);
        // With both histories empty the plot still draws its axes, from 0 to 1 ms, and shows a
        // dash in place of the latest values.
        out["tick_ms"] = json::array();
        out["frame_ms"] = json::array();
        return out.dump();
    }
    const ServerFigures& f = *figures;
    out["online"] = f.in_world;
    out["logins_minute"] = f.logins_last_minute;
    out["corrections_minute"] = f.corrections_last_minute;
    out["store_backlog"] = f.store_backlog;
    // Whole seconds are enough for the tile: the script shows 75 as 1 minute 15 seconds.
    out["uptime_s"] = std::floor(f.uptime_s);
    // A sorted map, so the layers go out in ascending number. The script appends the map cards in
    // the order received on each refresh, and a changing order would make them jump about.
    std::map<int, json> dots;
    // Starts a list for each published layer, so that one without dots still gets its map, with a
    // count of 0.
    for (const auto& [layer, count] : f.layers) dots[layer] = json::array();
    for (const ServerFigures::Dot& d : f.dots) {
        // A layer met only through its dots gets a null value here, which the first push_back
        // turns into an array.
        json& list = dots[d.layer];
        // Three numbers per player in one flat list: x, z, race. The script steps through it by
        // three, so the order and the number of entries are fixed. A larger z is drawn further
        // down the map.
        list.push_back(tenth(d.x));
        list.push_back(tenth(d.z));
        list.push_back(d.race);
    }
    for (auto& [layer, list] : dots) {
        // Counts the players actually listed, so the caption matches the dots: six numbers are two
        // players. It must be taken before the next line moves the list away.
        const size_t count = list.size() / 3;
        layers.push_back({{"layer", layer}, {"count", count}, {"dots", std::move(list)}});
    }
    out["layers"] = std::move(layers);
    // Values are widened to double before rounding to three decimals; a float 0.1 would otherwise
    // print as 0.10000000149011612. Order is kept, oldest first, because the script takes the last
    // value as the current one. Its plot has 300 places filled from the right, so a history of 60
    // values occupies places 240 to 299.
    json tick = json::array();
    for (float v : f.tick_ms_history) tick.push_back(std::round(static_cast<double>(v) * 1000.0) / 1000.0);
    json frame = json::array();
    for (float v : f.frame_ms_history) frame.push_back(std::round(static_cast<double>(v) * 1000.0) / 1000.0);
    out["tick_ms"] = std::move(tick);
    out["frame_ms"] = std::move(frame);
    // The default dump throws on strings that are not valid UTF-8, so the race names must be
    // UTF-8.
    return out.dump();
}

}  // namespace talvor
