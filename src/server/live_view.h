// The operators' live view: one HTML page with everything inline (no outside assets) that
// asks for view.json once a second and draws the layers' players as dots on a map of the
// world, the tick and frame times of the last minutes and the main counts.
#pragma once

#include <string>

#include "server/metrics_text.h"
#include "server/server_figures.h"

namespace talvor {

// Side of the square world in metres, centred on the origin (the client's field).
constexpr double LIVE_VIEW_WORLD_SIZE = 400.0;

const std::string& live_view_page();
// The page's data; `figures` may be null before the first publication.
std::string live_view_json(const ServerFigures* figures, const LiveFigures& live);

}  // namespace talvor
