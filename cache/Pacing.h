#pragma once

#include <cstdint>

namespace mivel {

class Environment;
class WorkerTask;

// The kinds of work the node's pacing settings tell apart.
enum class PacedWork { kUpload, kDownload, kLocal };

// Rests after a block of `bytes` as the settings ask of this kind of work: the local-work pace
// for the encoder and the decoder; for transfers the node's rate cap, shared by every worker of
// the kind, or the old rest after each block. A stop request cuts the rest short (and throws).
void paceBlock(WorkerTask& worker, Environment& environment, PacedWork kind, uint64_t bytes);

// Whether transfers of the kind keep the old pacing, pauses between the steps of a run
// included.
bool keepsOldPacing(Environment& environment, PacedWork kind);

}  // namespace mivel
