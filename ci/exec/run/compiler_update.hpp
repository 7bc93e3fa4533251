#pragma once

#include "error.hpp"
#include "output_buffer.hpp"
#include "report_line.hpp"
#include "run_observer.hpp"

// Copies the local debug compiler into the container "ci" with docker and
// writes the report line "update" ERR ":" OUTPUT to `report`. A failed copy
// is reported in that line and nowhere else. When a stop signal came before
// docker could start, nothing runs and no line is written. `out` is scratch
// space; `observer`, when there is one, is told how docker ended. The result
// is a failure to write the line.
Error updateCompiler(OutputBuffer& out, Report& report, RunObserver* observer = nullptr);
