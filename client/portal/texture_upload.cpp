/*
 * Uploads RGBA pictures into OpenGL textures and frees them. The texture name lives in the
 * caller's variable, with 0 for none; mat_to_texture refills or replaces that texture, and
 * delete_texture sets the variable back to 0. Both work on the current GL context, so their GL
 * calls are made only on the GUI thread.
 */
#include "client/portal/texture_upload.h"

#include <stdexcept>
#include <thread>

#include <GL/gl.h>

#include "common/gui/imgui_utils.h"

namespace telmora {

void mat_to_texture(const cv::Mat& image, unsigned int& texture) {
    if (std::this_thread::get_id() != imgui_utils::gui_thread_id()) {
        throw std::runtime_error("mat_to_texture must be called from the main thread");
    }
    if (image.type() != CV_8UC4) throw std::runtime_error("image type must be CV_8UC4");
    // Rows of a continuous matrix follow each other without padding.
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    GLuint name = texture;
    GLint width = 0;
    GLint height = 0;
    if (name != 0 && glIsTexture(name) == GL_TRUE) {
        glBindTexture(GL_TEXTURE_2D, name);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    }
    // Unpack settings are context state that other code may have changed; these values match rows
    // packed without gaps.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (width == packed.cols && height == packed.rows) {
        // Same size: refill the texture instead of making a new one each frame.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, packed.cols, packed.rows, GL_RGBA, GL_UNSIGNED_BYTE, packed.data);
        glBindTexture(GL_TEXTURE_2D, 0);
        return;
    }
    if (name != 0) glDeleteTextures(1, &name);
    glGenTextures(1, &name);
    texture = name;
    glBindTexture(GL_TEXTURE_2D, name);
    // The default minifying filter needs mipmaps; without them the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, packed.cols, packed.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, packed.data);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void delete_texture(unsigned int& texture) {
    // Tested before the thread, so an unset texture can be dropped anywhere.
    if (texture == 0) return;
    if (std::this_thread::get_id() != imgui_utils::gui_thread_id()) {
        throw std::runtime_error("delete_texture must be called from the main thread");
    }
    GLuint name = texture;
    glDeleteTextures(1, &name);
    texture = 0;
}

}  // namespace telmora
