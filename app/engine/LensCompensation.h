#pragma once

#include <opencv2/core.hpp>

#include <QString>

#include <optional>
#include <vector>

// Divides a lens's fall-off out of a photo. The lens file names either a lens and focal length
// that the radial model describes (its base name ends in "@050" or "@070") or a shading image:
// white at the centre and darker toward the corners, 3:2, fitted over the photo.
//
// A shading image that cannot be read, or that falls below the floor the program's own images
// keep, is refused: dividing by it would multiply the photo many times over, and leaving the
// photo uncorrected would grade it as if it had been corrected.
class LensCompensation
{
public:
    // The program's shading images never fall below a fifth of white.
    static constexpr int ShadingFloor = 51;

    explicit LensCompensation(QString lensFile = QString());

    QString lensFile() const { return m_lensFile; }

    // The radial model's coefficient for the lens file, when the model applies to it.
    std::optional<float> radialCoefficient() const;
    // Empty when the lens file can be used (none, the radial model, or a shading image that
    // reads and keeps to the floor); otherwise why not.
    static QString refusal(const QString& lensFile);
    // Empty when photos can be corrected (there is nothing to correct, the radial model applies,
    // or the shading image reads and keeps to the floor); otherwise why not. The shading image is
    // read once it reads and is usable; a refused one is read afresh at the next call.
    QString prepare();
    // Whether prepared photos are corrected at all.
    bool corrects() const;
    // How photos of one size are corrected: for a shading image, its place under each column and
    // row of the photo (sampled bilinearly, its edges repeated); for the radial model, each
    // column's and row's offset from the centre. Made once for a photo, read from any thread.
    struct Fitting
    {
        cv::Size size;
        std::vector<int> column;           // the shading image's column left of each photo column
        std::vector<float> columnWeight;   // the weight of the column right of it
        std::vector<int> row;              // the same for rows
        std::vector<float> rowWeight;
        std::vector<float> columnSquares;  // the radial model's h², per photo column
    };
    // After prepare, and only when corrects().
    Fitting fitting(cv::Size size) const;
    // The factors by which columns x0..x1 − 1 of row of a photo are corrected, three floats a
    // pixel (blue, green, red), into factors. A photo is corrected a row at a time: the factors
    // of a whole photo are never kept.
    void rowFactors(const Fitting& fitting, int row, int x0, int x1, float* factors) const;
    // Corrects a 32-bit float BGR image in place; empty when it did (or there is nothing to
    // correct), otherwise why the lens file cannot be used, the image left as it was.
    QString apply(cv::Mat& image);
    // The shading image scaled and cropped to cover size at 3:2, 8-bit BGR; empty, logged, when
    // the lens file cannot be used. Its memory is that of size alone.
    cv::Mat fittedShading(cv::Size size);

private:
    // The shading image's two rows about row of a photo, mixed as the row's place between them
    // says, three floats a shading column (and the last repeated), into mixed.
    void mixRows(const Fitting& fitting, int row, std::vector<float>& mixed) const;
    // The shading image fitted under columns x0..x1 − 1 of row of a photo, 8-bit BGR, into fitted.
    void fittedRow(const Fitting& fitting, int row, int x0, int x1, uchar* fitted) const;

    QString m_lensFile;
    std::optional<float> m_radial;
    bool m_ready = false; // prepared, and usable
    cv::Mat m_shading;
};
