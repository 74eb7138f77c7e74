/*
 * Draws the scene with OpenGL in three steps: instanced meshes, the ground plane, then a
 * full-screen sky. Meshes, materials, instances and labels may be set up before init(); mesh data
 * then waits in pending until init() has compiled the shaders and can upload it. Each frame
 * render() builds one view-projection matrix, and draw_batch() sends changed instance data and
 * issues one draw per batch. init(), render() and the destructor, as well as creating or removing
 * meshes once ready, make GL calls, so they need the context current.
 */
#include "engine/render/renderer.h"

#ifdef __EMSCRIPTEN__
#include <GLES3/gl3.h>
#else
#include <epoxy/gl.h>
#endif

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cmath>
#include <cstddef>
#include <optional>
#include <set>
#include <vector>

namespace talvor {

namespace {

// The locations must match the attribute set-up in Impl::upload(). A mat4 input takes four of them
// and a mat3 three, so i_model fills 2 to 5 and i_normal 7 to 9.
const char* const MESH_VS = R"(#version 330 core
layout(location = 0) in vec3 a_position;
layout(location = 1) in vec3 a_normal;
layout(location = 2) in mat4 i_model;
layout(location = 6) in vec4 i_color;
layout(location = 7) in mat3 i_normal;
uniform mat4 u_view_projection;
out vec3 v_world;
out vec3 v_normal;
out vec4 v_color;
void main() {
    vec4 world = i_model * vec4(a_position, 1.0);
    v_world = world.xyz;
    v_normal = i_normal * a_normal;
    v_color = i_color;
    gl_Position = u_view_projection * world;
}
)";

const char* const MESH_FS = R"(#version 330 core
in vec3 v_world;
in vec3 v_normal;
in vec4 v_color;
uniform vec3 u_eye;
uniform vec3 u_light_dir;
uniform vec3 u_light_color;
uniform vec3 u_ambient;
uniform vec3 u_fog_color;
uniform vec2 u_fog;
uniform float u_ground_pattern;
out vec4 frag;
void main() {
    vec3 n = normalize(v_normal);
    vec3 to_light = -normalize(u_light_dir);
    vec3 to_eye = normalize(u_eye - v_world);
    float rough = v_color.a;
    float diffuse = max(dot(n, to_light), 0.0);
    vec3 h = normalize(to_light + to_eye);
    float shininess = mix(96.0, 4.0, rough);
    float specular = pow(max(dot(n, h), 0.0), shininess) * (1.0 - rough) * 0.6;
    vec3 base = v_color.rgb;
    if (u_ground_pattern > 0.5) {
        // A faint checker of 4 m squares, so that motion over the ground can be seen.
        vec2 cell = floor(v_world.xz / 4.0);
        base *= 0.94 + 0.06 * mod(cell.x + cell.y, 2.0);
    }
    vec3 color = base * (u_ambient + u_light_color * diffuse) + u_light_color * specular;
    float dist = length(u_eye - v_world);
    float fog = clamp((dist - u_fog.x) / max(u_fog.y - u_fog.x, 0.001), 0.0, 1.0);
    frag = vec4(mix(color, u_fog_color, fog), 1.0);
}
)";

// One triangle over the whole screen at the far plane, drawn after the scene so that early
// depth tests skip every covered pixel. The view ray is linear in screen position, so the
// vertex shader computes it and the fragment shader only normalises.
const char* const SKY_VS = R"(#version 330 core
uniform vec3 u_forward;
uniform vec3 u_right;
uniform vec3 u_up;
out vec3 v_ray;
void main() {
    vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2) * 2.0 - 1.0;
    v_ray = u_forward + p.x * u_right + p.y * u_up;
    gl_Position = vec4(p, 1.0, 1.0);
}
)";

// The square root brings the top colour in quickly above the horizon: a ray with y 0.25 is already
// half way. Rays below the horizon keep the horizon colour.
const char* const SKY_FS = R"(#version 330 core
in vec3 v_ray;
uniform vec3 u_top;
uniform vec3 u_horizon;
out vec4 frag;
void main() {
    float up = clamp(normalize(v_ray).y, 0.0, 1.0);
    frag = vec4(mix(u_horizon, u_top, sqrt(up)), 1.0);
}
)";

GLuint compile(GLenum type, const char* source, std::string& log) {
    GLuint s = glCreateShader(type);
#ifdef __EMSCRIPTEN__
    // WebGL2 speaks GLSL ES 3.00, which the shaders keep to but for the version line.
    std::string es_source = source;
    // The version directive must come first, and GLSL ES fragment shaders have no default float
    // precision, so both go in place of the first line.
    es_source.replace(0, es_source.find('\n'), "#version 300 es\nprecision highp float;\nprecision highp int;");
    // source now points into es_source, which must outlive the glShaderSource call; GL copies the
    // text there.
    source = es_source.c_str();
#endif
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char buf[1024];
        glGetShaderInfoLog(s, sizeof buf, nullptr, buf);
        log += buf;
        glDeleteShader(s);
        return 0;
    }
    return s;
}

GLuint link(const char* vs, const char* fs, std::string& log) {
    GLuint v = compile(GL_VERTEX_SHADER, vs, log);
    GLuint f = compile(GL_FRAGMENT_SHADER, fs, log);
    if (!v || !f) return 0;
    GLuint p = glCreateProgram();
    glAttachShader(p, v);
    glAttachShader(p, f);
    glLinkProgram(p);
    glDeleteShader(v);
    glDeleteShader(f);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        char buf[1024];
        glGetProgramInfoLog(p, sizeof buf, nullptr, buf);
        log += buf;
        glDeleteProgram(p);
        return 0;
    }
    return p;
}

void set_color(GLint location, const Color& c) { glUniform3f(location, c.r, c.g, c.b); }

// The camera's unit forward and an up that is not parallel to it, so that looking straight
// down (or a camera on its target) still gives a valid view.
struct ViewAxes {
    Vec3f forward;
    Vec3f up;
};
ViewAxes view_axes(const Camera& c) {
    const Vec3f d = c.target - c.eye;
    const Vec3f forward = glm::dot(d, d) > 0.0f ? glm::normalize(d) : Vec3f{0, 0, -1};
    const Vec3f side = glm::cross(forward, Vec3f{0, 1, 0});
    return {forward, glm::dot(side, side) < 1e-12f ? Vec3f{0, 0, 1} : Vec3f{0, 1, 0}};
}

}  // namespace

// meshes and pending grow together and keep one entry per id ever handed out, which is why removal
// empties a slot instead of erasing it: erasing would shift the later ids.
struct Renderer::Impl {
    struct GpuMesh {
        GLuint vao = 0, vbo = 0, ibo = 0, instance_vbo = 0;
        GLsizei index_count = 0;
        size_t instance_capacity = 0;
    };

    bool ready = false;
    GLuint mesh_program = 0, sky_program = 0, sky_vao = 0;
    std::vector<GpuMesh> meshes;  // MeshId − 1
    std::vector<std::optional<MeshData>> pending;  // MeshId − 1: made before init, not uploaded yet
    // A set, so that removing a mesh twice does not lower mesh_count() twice.
    std::set<MeshId> removed;
    std::vector<Material> materials{Material{}};  // MaterialId 0: the default
    InstanceBatches instances;
    LabelSet labels;
    Environment environment;
    Camera camera;
    RenderStats stats;
    MeshId ground_mesh = 0;
    InstanceBatches ground;  // one instance, drawn with the ground pattern

    ~Impl() {
        // Without a successful init() there are no meshes, programs or vertex array to delete, and
        // perhaps no context to call.
        if (!ready) return;
        for (GpuMesh& m : meshes) release(m);
        glDeleteVertexArrays(1, &sky_vao);
        glDeleteProgram(mesh_program);
        glDeleteProgram(sky_program);
    }

    void release(GpuMesh& m) {
        // A vao of 0 means not uploaded or already released; resetting m below makes a second call
        // do nothing.
        if (m.vao == 0) return;
        glDeleteVertexArrays(1, &m.vao);
        GLuint buffers[3] = {m.vbo, m.ibo, m.instance_vbo};
        glDeleteBuffers(3, buffers);
        m = GpuMesh{};
    }

    GLint uniform(GLuint program, const char* name) { return glGetUniformLocation(program, name); }
    void upload(GpuMesh& m, const MeshData& data);

    void draw_batch(InstanceBatches::Batch& batch) {
        // Instances may outlive their mesh or name an id never created; such batches are skipped
        // here.
        if (batch.gpu.empty() || batch.mesh == 0 || batch.mesh > meshes.size()) return;
        GpuMesh& m = meshes[batch.mesh - 1];
        if (m.vao == 0) return;
        glBindVertexArray(m.vao);
        glBindBuffer(GL_ARRAY_BUFFER, m.instance_vbo);
        const size_t bytes = batch.gpu.size() * sizeof(InstanceBatches::GpuInstance);
        // Growing to twice the need avoids a new allocation for each added instance: 5 instances
        // get room for 10, and the sixth to tenth reuse it.
        if (batch.gpu.size() > m.instance_capacity) {
            m.instance_capacity = batch.gpu.size() * 2;
            glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(m.instance_capacity * sizeof(InstanceBatches::GpuInstance)),
                         nullptr, GL_DYNAMIC_DRAW);
            // glBufferData with null leaves the contents undefined, so the whole batch must be
            // sent again even if nothing changed.
            batch.dirty = true;
        }
        if (batch.dirty) {
            glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), batch.gpu.data());
            batch.dirty = false;
        }
        glDrawElementsInstanced(GL_TRIANGLES, m.index_count, GL_UNSIGNED_INT, nullptr,
                                static_cast<GLsizei>(batch.gpu.size()));
        ++stats.draw_calls;
        stats.instances += static_cast<int>(batch.gpu.size());
        stats.triangles += static_cast<int>(batch.gpu.size()) * m.index_count / 3;
    }
};

Renderer::Renderer() : _impl(std::make_unique<Impl>()) {}
Renderer::~Renderer() = default;

bool Renderer::ready() const { return _impl->ready; }

// May be called again: it returns at once when ready, and after a failure it starts over, since
// the programs are deleted and zeroed.
bool Renderer::init(std::string* detail) {
    if (_impl->ready) return true;
    std::string log;
    _impl->mesh_program = link(MESH_VS, MESH_FS, log);
    _impl->sky_program = link(SKY_VS, SKY_FS, log);
    if (!_impl->mesh_program || !_impl->sky_program) {
        if (detail) *detail = "shader: " + log;
        if (_impl->mesh_program) glDeleteProgram(_impl->mesh_program);
        if (_impl->sky_program) glDeleteProgram(_impl->sky_program);
        _impl->mesh_program = _impl->sky_program = 0;
        return false;
    }
    // A core profile draws only with a vertex array bound, even though the sky takes no
    // attributes.
    glGenVertexArrays(1, &_impl->sky_vao);
    // Must come before create_mesh below, which would otherwise put the ground plane in pending,
    // where nothing would upload it.
    _impl->ready = true;
    for (size_t i = 0; i < _impl->pending.size(); ++i) {
        if (!_impl->pending[i]) continue;
        _impl->upload(_impl->meshes[i], *_impl->pending[i]);
        _impl->pending[i].reset();
    }
    _impl->ground_mesh = create_mesh(MeshData::plane(1.0f));
    return true;
}

// Records the attribute layout in a vertex array once, so draw_batch() binds that instead of
// setting each attribute again.
void Renderer::Impl::upload(GpuMesh& m, const MeshData& data) {
    m.index_count = static_cast<GLsizei>(data.indices.size());
    {
        glGenVertexArrays(1, &m.vao);
        glBindVertexArray(m.vao);
        glGenBuffers(1, &m.vbo);
        glBindBuffer(GL_ARRAY_BUFFER, m.vbo);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.vertices.size() * sizeof(float)), data.vertices.data(),
                     GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 6 * sizeof(float), nullptr);
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 6 * sizeof(float), reinterpret_cast<void*>(3 * sizeof(float)));
        glGenBuffers(1, &m.ibo);
        // This binding is stored in the vertex array, so m.vao must be bound here.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.ibo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.indices.size() * sizeof(uint32_t)),
                     data.indices.data(), GL_STATIC_DRAW);
        // No storage yet: with instance_capacity 0, the first draw_batch() allocates it.
        glGenBuffers(1, &m.instance_vbo);
        // glVertexAttribPointer captures the buffer bound now, so this must precede the
        // per-instance attributes.
        glBindBuffer(GL_ARRAY_BUFFER, m.instance_vbo);
        using G = InstanceBatches::GpuInstance;
        const auto stride = static_cast<GLsizei>(sizeof(G));
        // One attribute per matrix column, 16 bytes apart. Divisor 1 steps the attribute once per
        // instance instead of once per vertex.
        for (int c = 0; c < 4; ++c) {
            glEnableVertexAttribArray(2 + c);
            glVertexAttribPointer(2 + c, 4, GL_FLOAT, GL_FALSE, stride,
                                  reinterpret_cast<void*>(offsetof(G, model) + c * 4 * sizeof(float)));
            glVertexAttribDivisor(2 + c, 1);
        }
        glEnableVertexAttribArray(6);
        glVertexAttribPointer(6, 4, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(G, color)));
        glVertexAttribDivisor(6, 1);
        for (int c = 0; c < 3; ++c) {
            glEnableVertexAttribArray(7 + c);
            glVertexAttribPointer(7 + c, 3, GL_FLOAT, GL_FALSE, stride,
                                  reinterpret_cast<void*>(offsetof(G, normal) + c * 3 * sizeof(float)));
            glVertexAttribDivisor(7 + c, 1);
        }
        glBindVertexArray(0);
    }
}

Renderer::MeshId Renderer::create_mesh(const MeshData& data) {
    Impl::GpuMesh m;
    if (_impl->ready) _impl->upload(m, data);
    _impl->meshes.push_back(m);
    _impl->pending.emplace_back(_impl->ready ? std::nullopt : std::optional<MeshData>(data));
    return static_cast<MeshId>(_impl->meshes.size());
}

void Renderer::remove_mesh(MeshId mesh) {
    // The ground mesh is refused, as render() draws it every frame.
    if (mesh == 0 || mesh > _impl->meshes.size() || mesh == _impl->ground_mesh) return;
    if (_impl->ready) _impl->release(_impl->meshes[mesh - 1]);
    _impl->pending[mesh - 1].reset();
    // Instances of the mesh remain; draw_batch() skips them.
    _impl->removed.insert(mesh);
}

size_t Renderer::mesh_count() const { return _impl->meshes.size() - _impl->removed.size(); }

Renderer::MaterialId Renderer::create_material(const Material& material) {
    _impl->materials.push_back(material);
    return static_cast<MaterialId>(_impl->materials.size() - 1);
}

// An unknown id falls back to the default material. The reference holds until create_material()
// next grows the vector.
const Material& Renderer::material(MaterialId id) const {
    return id < _impl->materials.size() ? _impl->materials[id] : _impl->materials[0];
}

Renderer::InstanceId Renderer::add_instance(MeshId mesh, MaterialId material_id, const glm::mat4& transform) {
    return _impl->instances.add(mesh, material(material_id), transform);
}

void Renderer::set_transform(InstanceId id, const glm::mat4& transform) { _impl->instances.set_transform(id, transform); }
void Renderer::set_instance_material(InstanceId id, MaterialId m) { _impl->instances.set_material(id, material(m)); }
void Renderer::set_visible(InstanceId id, bool visible) { _impl->instances.set_visible(id, visible); }
void Renderer::remove_instance(InstanceId id) { _impl->instances.remove(id); }

InstanceBatches& Renderer::instances() { return _impl->instances; }
LabelSet& Renderer::labels() { return _impl->labels; }
Environment& Renderer::environment() { return _impl->environment; }
Camera& Renderer::camera() { return _impl->camera; }
const RenderStats& Renderer::stats() const { return _impl->stats; }

glm::mat4 Renderer::view_projection(int width, int height) const {
    const Camera& c = _impl->camera;
    // An empty view gets aspect 1 instead of dividing by zero; 1600 × 900 gives 1.78.
    const float aspect = height > 0 && width > 0 ? static_cast<float>(width) / static_cast<float>(height) : 1.0f;
    const ViewAxes axes = view_axes(c);
    // Looking at eye + forward instead of target keeps the view valid when the eye and target
    // coincide.
    return glm::perspective(glm::radians(c.fov_y_degrees), aspect, c.near_plane, c.far_plane) *
           glm::lookAt(c.eye, c.eye + axes.forward, axes.up);
}

std::vector<ScreenLabel> Renderer::screen_labels(const Viewport& viewport) const {
    // The aspect comes from the drawable and the scale from the window, so on a 1600 × 1200
    // drawable in an 800 × 600 window the centre lands at (400, 300).
    return _impl->labels.project(view_projection(viewport.drawable_width, viewport.drawable_height),
                                 static_cast<float>(viewport.width), static_cast<float>(viewport.height));
}

void Renderer::render(int width, int height) {
    Impl& im = *_impl;
    // Cleared before the early return, so a skipped frame reports zeros and not the last frame's
    // counts.
    im.stats = {};
    if (!im.ready || width <= 0 || height <= 0) return;
    const Environment& env = im.environment;
    const glm::mat4 vp = view_projection(width, height);

    glViewport(0, 0, width, height);
    // glClear obeys the scissor rectangle and the depth mask, so both are set before it, whatever
    // earlier drawing left.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);
    glDepthMask(GL_TRUE);
    glClearColor(env.sky_horizon.r, env.sky_horizon.g, env.sky_horizon.b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    const GLuint p = im.mesh_program;
    glUseProgram(p);
    glUniformMatrix4fv(im.uniform(p, "u_view_projection"), 1, GL_FALSE, glm::value_ptr(vp));
    const Vec3f eye = im.camera.eye;
    glUniform3f(im.uniform(p, "u_eye"), eye.x, eye.y, eye.z);
    glUniform3fv(im.uniform(p, "u_light_dir"), 1, glm::value_ptr(env.light_direction));
    set_color(im.uniform(p, "u_light_color"), env.light_color);
    set_color(im.uniform(p, "u_ambient"), env.ambient);
    set_color(im.uniform(p, "u_fog_color"), env.sky_horizon);
    glUniform2f(im.uniform(p, "u_fog"), env.fog_start, env.fog_end);

    // Near things first, so that the ground behind them fails the depth test early.
    glUniform1f(im.uniform(p, "u_ground_pattern"), 0.0f);
    for (auto& batch : im.instances.batches()) im.draw_batch(batch);
    const Material ground_material{env.ground_color, 1.0f};
    // The unit plane is scaled in x and z; y keeps 1 because a 0 would collapse the matrix and
    // pack() would leave the normal zero.
    const glm::mat4 ground_transform = glm::scale(glm::mat4(1.0f), Vec3f{env.ground_size, 1.0f, env.ground_size});
    if (im.ground.size() == 0) im.ground.add(im.ground_mesh, ground_material, ground_transform);
    // Id 1 is the one the first add() hands out. Both setters mark the batch dirty, so the
    // ground's instance is sent each frame and follows the environment.
    im.ground.set_material(1, ground_material);
    im.ground.set_transform(1, ground_transform);
    glUniform1f(im.uniform(p, "u_ground_pattern"), 1.0f);
    for (auto& batch : im.ground.batches()) im.draw_batch(batch);

    // The sky last, at the far plane, only where nothing was drawn.
    glDepthFunc(GL_LEQUAL);
    // The sky lies at depth 1, equal to the cleared value, so GL_LESS would reject it. It has no
    // need to write depth.
    glDepthMask(GL_FALSE);
    glUseProgram(im.sky_program);
    const Camera& cam = im.camera;
    // The same axes as the view matrix, scaled to the view's extent at distance 1.
    const ViewAxes axes = view_axes(cam);
    const Vec3f f = axes.forward;
    const Vec3f r = glm::normalize(glm::cross(f, axes.up));
    const Vec3f u = glm::cross(r, f);
    // Half the view's height at distance 1: a field of 90° gives 1, and tx is then 1.78 at 16:9.
    const float ty = std::tan(glm::radians(cam.fov_y_degrees) * 0.5f);
    const float tx = ty * static_cast<float>(width) / static_cast<float>(height);
    glUniform3fv(im.uniform(im.sky_program, "u_forward"), 1, glm::value_ptr(f));
    const Vec3f right = r * tx, up = u * ty;
    glUniform3fv(im.uniform(im.sky_program, "u_right"), 1, glm::value_ptr(right));
    glUniform3fv(im.uniform(im.sky_program, "u_up"), 1, glm::value_ptr(up));
    set_color(im.uniform(im.sky_program, "u_top"), env.sky_top);
    set_color(im.uniform(im.sky_program, "u_horizon"), env.sky_horizon);
    glBindVertexArray(im.sky_vao);
    // No vertex buffer: gl_VertexID gives the corners (−1, −1), (3, −1) and (−1, 3), which cover
    // the screen and wind counter-clockwise, so culling keeps them.
    glDrawArrays(GL_TRIANGLES, 0, 3);
    ++im.stats.draw_calls;
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_LESS);
    glDisable(GL_CULL_FACE);
    glBindVertexArray(0);
    glUseProgram(0);
}

}  // namespace talvor
