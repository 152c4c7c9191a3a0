// A C++ translation unit of the kind that makes large assembly: the
// standard library's templates (regex, containers, algorithms, streams,
// strings, smart pointers, functional, variant) instantiated for several
// types, with exceptions and virtual calls.
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace {

// Sum deletes its parts through std::unique_ptr<Node>, so the destructor has to be virtual for the
// derived members to be released.
struct Node {
    virtual ~Node() = default;
    virtual std::string Show() const = 0;
    virtual double Value() const = 0;
};

struct Number : Node {
    double d;
    explicit Number(double v) : d(v) {}
    std::string Show() const override { return std::to_string(d); }
    double Value() const override { return d; }
};

// Owns its parts, which may themselves be Sums, so Show and Value recurse. The unique_ptr members
// make it move-only. With no parts it shows "()" and its value is 0.
struct Sum : Node {
    std::vector<std::unique_ptr<Node>> parts;
    std::string Show() const override {
        std::ostringstream out;
        out << "(";
        for (const auto &p : parts)
            out << p->Show() << " ";
        out << ")";
        return out.str();
    }
    double Value() const override {
        // The start value is 0.0 because accumulate keeps its running total in that type; an int 0
        // would truncate at each step.
        return std::accumulate(parts.begin(), parts.end(), 0.0,
                               [](double a, const std::unique_ptr<Node> &p) { return a + p->Value(); });
    }
};

using Cell = std::variant<int, double, std::string, std::vector<int>>;

std::string Describe(const Cell &c) {
    return std::visit(
        [](const auto &v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // T has lost its const and reference, so it can match the alternatives exactly. The
            // branches not taken are discarded at compile time, which is needed because
            // std::to_string accepts neither a string nor a vector.
            if constexpr (std::is_same_v<T, std::string>)
                return "s:" + v;
            else if constexpr (std::is_same_v<T, std::vector<int>>)
                return "v:" + std::to_string(v.size());
            else
                return "n:" + std::to_string(v);
        },
        c);
}

// Keys that share a value are gathered under it: the=3, fox=3, quick=5 becomes 3: fox, the and 5:
// quick.
template <typename K, typename V> std::map<V, std::vector<K>> Invert(const std::unordered_map<K, V> &m) {
    std::map<V, std::vector<K>> out;
    for (const auto &[k, v] : m)
        out[v].push_back(k);
    // An unordered_map has no fixed iteration order, so sorting makes each key list reproducible.
    for (auto &[v, ks] : out)
        std::sort(ks.begin(), ks.end());
    return out;
}

std::vector<std::string> Words(const std::string &text, const std::string &pattern) {
    // The iterators refer to this regex and to text, so both must outlive the loop. A malformed
    // pattern throws std::regex_error here.
    std::regex re(pattern);
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back(it->str());
    return out;
}

std::wstring Widen(const std::string &s) {
    std::wregex re(L"[a-z]+");
    std::wstring w(s.begin(), s.end());
    // $& stands for the whole match, so "the fox" becomes "<the> <fox>".
    return std::regex_replace(w, re, L"<$&>");
}

} // namespace

int main(int argc, char **argv) {
    std::string text = argc > 1 ? argv[1] : "the quick brown fox jumps over the lazy dog 42 times";
    auto words = Words(text, "[a-z]+");
    std::unordered_map<std::string, int> lengths;
    for (const auto &w : words)
        lengths[w] = static_cast<int>(w.size());
    auto by_length = Invert(lengths);
    std::unordered_map<int, double> halves;
    for (int i = 0; i < 10; i++)
        halves[i] = i / 2.0;
    auto inverted = Invert(halves);
    // The set drops repeats: the default text has ten words but "the" occurs twice, leaving nine.
    std::set<std::string, std::greater<>> sorted(words.begin(), words.end());
    Sum sum;
    for (int i = 0; i < 5; i++)
        sum.parts.push_back(std::make_unique<Number>(i * 1.5));
    std::vector<Cell> cells{1, 2.5, std::string("x"), std::vector<int>{1, 2, 3}};
    std::vector<std::function<std::string()>> calls;
    // Each closure refers to the element inside cells, not a copy, so cells must not grow or go
    // away before the calls run.
    for (const auto &c : cells)
        calls.push_back([&c] { return Describe(c); });
    try {
        // The parts are 0, 1.5, 3, 4.5 and 6, which total 15, so the throw is taken.
        if (sum.Value() > 10)
            throw std::runtime_error(sum.Show());
    } catch (const std::exception &e) {
        std::cout << "caught " << e.what() << "\n";
    }
    for (const auto &[len, ws] : by_length)
        std::cout << len << ": " << ws.size() << "\n";
    // Prints n:1, n:2.500000, s:x and v:3, one for each variant alternative.
    for (const auto &f : calls)
        std::cout << f() << "\n";
    std::wcout << Widen(text) << L"\n";
    std::cout << sorted.size() << " " << inverted.size() << "\n";
    return 0;
}
