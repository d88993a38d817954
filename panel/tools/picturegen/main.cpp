// koralin_picturegen <output directory>
// Writes every picture of the panel's set, drawn from layout/PanelLayout.h, as PNG.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

#include "PanelArt.h"

int main(int argc, char** argv)
{
    // Exactly one argument is accepted; any other count prints usage and exits with status 2,
    // which keeps it apart from the status 1 used for file failures.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juceRuntime;  // fonts and the image formats
    // A relative argument resolves against the working directory.
    const juce::File outDir = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(argv[1]));
    if (!outDir.createDirectory()) {
        std::fprintf(stderr, "cannot create %s\n", outDir.getFullPathName().toRawUTF8());
        return 1;
    }
    juce::PNGImageFormat png;
    for (const auto& picture : koralin::panel::layout::pictureSet) {
        const juce::Image image = koralin::panel::art::render(picture);
        const juce::File file =
            outDir.getChildFile(juce::String(picture.fileName.data(), picture.fileName.size()));
        juce::MemoryOutputStream bytes;
        // Each picture is encoded to PNG in memory before its file is replaced. The first failure,
        // in either step, ends the run with status 1, and files already written stay in place.
        if (!png.writeImageToStream(image, bytes) || !file.replaceWithData(bytes.getData(), bytes.getDataSize())) {
            std::fprintf(stderr, "cannot write %s\n", file.getFullPathName().toRawUTF8());
            return 1;
        }
        // Each written file is reported on stdout with its name and pixel size.
        std::printf("%s %dx%d\n", file.getFileName().toRawUTF8(), image.getWidth(), image.getHeight());
    }
    return 0;
}
