#pragma once
// What a README code block without main() may take as given: the engine's own calls it names.
#include <memory>
#include <string>

#include "launcher/engine/node.h"

void engineLog(const std::string& line);
void engineDraw(const std::shared_ptr<launcher::engine::Scene>& scene);
void engineWaitForNextFrame();
