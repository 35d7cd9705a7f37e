// libFuzzer targets over what the desktop program reads from files and from
// the proxy. One source, four programs: SPEED_FUZZ_TARGET selects the input.
//
//   1 (videos)      "videos.xml"; "@V@" in it stands for a video file that exists;
//   2 (tags)        "specials.xml", the tag tree;
//   3 (filters)     "videofilters.xml";
//   4 (pipe)        one read of the proxy's pipe: split into messages, each
//                   dispatched to the program's handlers, whose key lines are
//                   then read as the main thread reads them.
//
// Each file is loaded, saved where the program saves it, and loaded again.
// Anything the code does with an input must end without a crash, a sanitizer
// report, a leak or a read beyond the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "speed/gbk_xml.h"
#include "speed/p2p_message.h"
#include "speed/video_category.h"
#include "speed/video_filter.h"
#include "speed/video_item.h"

#ifndef SPEED_FUZZ_TARGET
#error "define SPEED_FUZZ_TARGET as 1 (videos), 2 (tags), 3 (filters) or 4 (pipe)"
#endif

namespace {

std::string g_dir;  // a folder of this process

[[maybe_unused]] std::string with_video(std::string text) {
    const std::string video = g_dir + "/v.flv";
    for (std::size_t at = text.find("@V@"); at != std::string::npos;
         at = text.find("@V@", at + video.size()))
        text.replace(at, 3, video);
    return text;
}

// Collects what the handlers post, then reads it as the main thread does.
struct Target : tarvospeed::TMessageTarget {
    void Post(int, std::vector<std::string> lines) override {
        for (const char* key : {"PATH", "CAPTION", "RES_PATH", "PROGRESS"}) {
            std::string value = tarvospeed::line_value(lines, key);
            std::string utf8;
            tarvospeed::gbk_to_utf8(value, utf8);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fuzz_support::private_folder("speed_fuzz_");
    fuzz_support::write_file(g_dir + "/v.flv", "FLV\x01\x05");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string in = g_dir + "/in.xml", out = g_dir + "/out.xml";
#if SPEED_FUZZ_TARGET == 1
    fuzz_support::write_file(in, with_video(input));
    tarvospeed::TVideoItemList list;
    list.LoadFromXml(in);
    if (list.SaveToXml(out) == 0) {
        tarvospeed::TVideoItemList again;
        again.LoadFromXml(out);
    }
#elif SPEED_FUZZ_TARGET == 2
    fuzz_support::write_file(in, input);
    tarvospeed::TVideoCategoryTree tree;
    std::string error;
    tree.LoadFromXml(in, &error);
    tree.NextIndex();
    if (tree.SaveToXml(out) == 0) {
        tarvospeed::TVideoCategoryTree again;
        again.LoadFromXml(out, &error);
    }
#elif SPEED_FUZZ_TARGET == 3
    fuzz_support::write_file(in, input);
    tarvospeed::TVideoFilterList filters;
    filters.LoadFromXml(in);
    filters.FilterNames();
#else
    Target target;
    tarvospeed::TProtoList commands;
    tarvospeed::TP2PProtoList protos(target);
    protos.Register(commands);
    tarvospeed::split_pipe_messages(
        input.data(), input.size(), tarvospeed::P2P_STOP_WORD,
        [&](const char* bytes, std::size_t len) { commands.Dispatch(bytes, len); });
#endif
    return 0;
}
