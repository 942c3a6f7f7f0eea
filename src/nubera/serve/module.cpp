// nubera.serve: serves a streaming session from its input file, one handler
// call per prompt, answers streamed as marker lines on standard output.
#include "session_io.hpp"

#include "nubera/common/exit_report.hpp"
#include "nubera/common/publish.hpp"

NB_MODULE(serve, m) {
    m.doc() = "Serves a streaming session from its input file: one handler call per prompt, "
              "answers streamed as marker lines on standard output.";
    nubera::serve::register_session_io(m);
    nubera::serve::register_loop(m);
    nubera::exit_report::register_rules();
    nubera::publish::module(m, {"serve_loop", "Handler", "HistoryEntry", "INPUT_PATH",
                                "SESSION_READY", "TURN_START", "TURN_TOKEN", "TURN_END",
                                "TURN_ERROR", "HEARTBEAT", "HEARTBEAT_INTERVAL", "STOP_LINE"});
}
