// The layers hold in the built objects too, not only in the include lines: no object of a lower
// layer refers to a symbol that only a higher layer defines. A declaration written by hand (an
// extern, a forward-declared function) passes every include check but fails here, naming the
// object, the symbol and the layer that defines it. The symbols are read with nm from the
// objects this build made.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "layout/tree_layers.h"
#include "support/command_output.h"

namespace {

namespace fs = std::filesystem;
using layout_test::Layer;

// One line of `nm -P -A`: "object: name type [value size]", or "archive[object]: name type ...".
struct SymbolLine {
    std::string object;
    std::string name;
    char type = 0;
};

bool ParseLine(const std::string& line, SymbolLine& out) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) return false;
    std::istringstream rest(line.substr(colon + 2));
    std::string type;
    if (!(rest >> out.name >> type) || type.size() != 1) return false;
    out.object = line.substr(0, colon);
    out.type = type[0];
    return true;
}

// A definition that is this object's alone. Weak and unique ones (inline functions, templates,
// inline variables) are made in every object that uses them, so they say nothing of a layer.
bool StrongDefinition(char type) { return std::string("TDBRG").find(type) != std::string::npos; }

struct Crossing {
    std::string object;
    std::string symbol;
    std::string defined_in;
};

// For every object's undefined symbols, the strong definition it refers to must stand in its
// own layer or one below it.
std::vector<Crossing> FindCrossings(const std::vector<SymbolLine>& lines,
                                    const std::map<std::string, Layer>& layer_of_object) {
    std::map<std::string, std::string> definer;
    for (const SymbolLine& s : lines)
        if (StrongDefinition(s.type)) definer.emplace(s.name, s.object);
    std::vector<Crossing> crossings;
    for (const SymbolLine& s : lines) {
        if (s.type != 'U') continue;
        const auto defined = definer.find(s.name);
        if (defined == definer.end()) continue;  // the system's, a library's
        const Layer& user = layer_of_object.at(s.object);
        const Layer& owner = layer_of_object.at(defined->second);
        if (!layout_test::MayUse(user, owner)) crossings.push_back({s.object, s.name, owner.name});
    }
    return crossings;
}

std::vector<SymbolLine> ReadSymbols(const std::vector<fs::path>& objects) {
    std::vector<SymbolLine> lines;
    // In batches: one nm over every object would pass the system's limit on a command line.
    for (std::size_t at = 0; at < objects.size(); at += 64) {
        std::string command = "nm -P -A";
        for (std::size_t i = at; i < objects.size() && i < at + 64; ++i)
            command += " " + korvat_test::ShellQuote(objects[i].string());
        int code = -1;
        std::istringstream out(korvat_test::CommandOutput(command + " 2>/dev/null", &code));
        EXPECT_EQ(code, 0) << command;
        std::string line;
        SymbolLine symbol;
        while (std::getline(out, line))
            if (ParseLine(line, symbol)) lines.push_back(symbol);
    }
    return lines;
}

TEST(LayerSymbols, the_check_finds_a_reference_up_and_lets_one_down_or_beside_pass) {
    const Layer base = layout_test::CoreLayer("base");
    const Layer game = layout_test::CoreLayer("game");
    const Layer session = layout_test::CoreLayer("session");
    const std::map<std::string, Layer> layers = {
        {"base.o", base}, {"game.o", game}, {"game2.o", game}, {"session.o", session}};
    const std::vector<SymbolLine> lines = {
        {"session.o", "_ZN7Session9TerminateEv", 'T'},
        {"session.o", "_ZN3Log5DebugE", 'U'},      // down: fine
        {"base.o", "_ZN3Log5DebugE", 'T'},
        {"game.o", "_ZN7Session9TerminateEv", 'U'},  // up: a crossing
        {"game.o", "_ZN4Game3RunEv", 'T'},
        {"game2.o", "_ZN4Game3RunEv", 'U'},        // beside: fine
        {"base.o", "_ZNSt6vectorIiE9push_backEv", 'W'},
        {"game.o", "_ZNSt6vectorIiE9push_backEv", 'U'},  // weak: said of no layer
        {"base.o", "memcpy", 'U'},                 // defined nowhere here
    };
    const std::vector<Crossing> crossings = FindCrossings(lines, layers);
    ASSERT_EQ(crossings.size(), 1u);
    EXPECT_EQ(crossings[0].object, "game.o");
    EXPECT_EQ(crossings[0].symbol, "_ZN7Session9TerminateEv");
    EXPECT_EQ(crossings[0].defined_in, session.name);

    SymbolLine parsed;
    ASSERT_TRUE(ParseLine("/b/core/x.cpp.o: _ZN3Log5DebugE T 0000000000000000 0000000000000010", parsed));
    EXPECT_EQ(parsed.object, "/b/core/x.cpp.o");
    EXPECT_EQ(parsed.name, "_ZN3Log5DebugE");
    EXPECT_EQ(parsed.type, 'T');
    ASSERT_TRUE(ParseLine("/b/core/x.cpp.o: memcpy U", parsed));
    EXPECT_EQ(parsed.type, 'U');
    EXPECT_FALSE(ParseLine("/b/core/x.cpp.o:", parsed));
}

TEST(LayerSymbols, no_object_refers_to_a_symbol_that_a_layer_above_it_defines) {
    const std::map<std::string, Layer> layer_of_object = layout_test::BuiltObjects(KORVAT_BINARY_DIR);
    std::vector<fs::path> objects;
    std::set<std::string> layers_seen;
    for (const auto& [object, layer] : layer_of_object) {
        objects.emplace_back(object);
        layers_seen.insert(layer.name);
    }
    // A wrong build folder would find no object and prove nothing; the core's every layer is there.
    ASSERT_GT(objects.size(), 100u);
    for (const std::string& layer : layout_test::kCoreLayers) EXPECT_TRUE(layers_seen.count("core/" + layer)) << layer;
    const std::vector<SymbolLine> lines = ReadSymbols(objects);
    EXPECT_GT(lines.size(), 10000u);
    for (const Crossing& c : FindCrossings(lines, layer_of_object)) {
        const std::string demangled =
            korvat_test::CommandOutput("c++filt " + korvat_test::ShellQuote(c.symbol) + " 2>/dev/null");
        ADD_FAILURE() << fs::relative(c.object, KORVAT_BINARY_DIR).string() << " (" << layer_of_object.at(c.object).name
                      << ") refers to " << (demangled.empty() ? c.symbol + "\n" : demangled) << "  which only "
                      << c.defined_in << " defines, a layer above it";
    }
}

}  // namespace
