// The program's own messages that more than one test program expects, built
// from the names a run gives it.
#pragma once

#include <string>

// The whole of standard error when a run's output is its input. Standard
// input is named "-", and standard output "standard output".
inline std::string same_file_refusal(const std::string &input_name, const std::string &output_name)
{
    return "quorvel: `" + input_name + "' and `" + output_name + "' are the same file\n";
}
