// nubera.serve: serves a streaming session from its input file, one handler
// call per prompt, answers streamed as marker lines on standard output.
#include "session_io.hpp"

NB_MODULE(serve, m) {
    m.doc() = "Serves a streaming session from its input file: one handler call per prompt, "
              "answers streamed as marker lines on standard output.";
    nubera::serve::register_session_io(m);
    nubera::serve::register_loop(m);
}
