// What the table-driven program tests share: cases that carry their own
// names, shown by those names in failure messages and in the tests' names,
// and the command line of a run that reads one file and writes another,
// each given in either of the two ways a user can give it.
#pragma once

#include "program_messages.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_cases {

template <typename Case>
concept named_case = requires(const Case &c)
{
    {
        c.name
        } -> std::convertible_to<std::string_view>;
};

// Failure messages name the case instead of dumping its bytes. GoogleTest
// finds this through the case's own namespace, which brings it in with
// `using test_cases::PrintTo;`.
template <named_case Case> void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// The name of each instantiated test: the case's own.
struct by_name {
    template <named_case Case>
    std::string operator()(const testing::TestParamInfo<Case> &info) const
    {
        return std::string(info.param.name);
    }
};

enum class input_by { name, standard_input };              // FILE, or < FILE
enum class output_to { option, appended_standard_output }; // -o FILE, or >> FILE

// The run of `options`, input and output given as asked. A named input
// leaves standard input on /dev/null, which is never the output.
inline run_request file_pair_request(input_by input, const std::string &input_file,
                                     output_to output, const std::string &output_file,
                                     std::vector<std::string> options = {})
{
    run_request request{.args = std::move(options), .stdin_file = "/dev/null"};
    if (input == input_by::name) {
        request.args.push_back(input_file);
    } else {
        request.stdin_file = input_file;
    }
    if (output == output_to::option) {
        request.args.insert(request.args.end(), {"-o", output_file});
    } else {
        request.stdout_file = output_file;
    }
    return request;
}

// What that run says when the two are one file.
inline std::string file_pair_refusal(input_by input, const std::string &input_file,
                                     output_to output, const std::string &output_file)
{
    return same_file_refusal(input == input_by::name ? input_file : "-",
                             output == output_to::option ? output_file : "standard output");
}

} // namespace test_cases
