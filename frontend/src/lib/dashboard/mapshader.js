// The memory map's background on the GPU: one full-screen triangle whose
// fragment shader paints the dark base, the vignette, the warm light near
// the top and the nebulae, with a dither of half a level per pixel so the
// soft gradients do not band. It is used only where the GPU does the work:
// on a software GL driver (llvmpipe, softpipe, SwiftShader) every frame of
// it would run on the CPU and the driver alone costs tens of megabytes, so
// there the sky layer paints the same background with canvas gradients and
// the nebulae with glow sprites (mapsky.js).

import { BASE, RIM, RIM_MIX } from './mapsky.js';

const VERTEX = `
attribute vec2 a_at;
void main() { gl_Position = vec4(a_at, 0.0, 1.0); }
`;

// GLSL's float literals.
const f = (v) => (Number.isInteger(v) ? v.toFixed(1) : String(v));
const vec3 = (c) => `vec3(${c.map(f).join(', ')})`;

// u_neb[i]: centre x, y (device pixels, y from the top), radius and strength.
// The base, the vignette's rim and how far towards it the rim goes are the
// ones the sky layer paints for a software renderer.
const FRAGMENT = `
precision mediump float;
uniform vec2 u_res;
uniform int u_count;
uniform vec4 u_neb[5];
uniform vec3 u_col[5];
float glow(float d) {
  if (d >= 1.0) return 0.0;
  return d < 0.3 ? mix(0.439, 0.18, d / 0.3) : mix(0.18, 0.0, (d - 0.3) / 0.7);
}
float noise(vec2 p) { return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453); }
void main() {
  vec2 px = vec2(gl_FragCoord.x, u_res.y - gl_FragCoord.y);
  vec2 uv = px / u_res;
  vec3 col = ${vec3(BASE)} / 255.0;
  float v = length((uv - vec2(0.5, 0.45)) / vec2(1.3, 1.1));
  col = mix(col, ${vec3(RIM)} / 255.0, ${f(RIM_MIX)} * clamp((v - 0.55) / 0.45, 0.0, 1.0));
  float w = length((uv - vec2(0.5, 0.3)) / vec2(0.9, 0.7));
  col = mix(col, vec3(232.0, 113.0, 42.0) / 255.0, 0.09 * clamp(1.0 - w / 0.7, 0.0, 1.0));
  for (int i = 0; i < 5; i++) {
    if (i >= u_count) break;
    vec4 n = u_neb[i];
    col += u_col[i] * glow(length(px - n.xy) / max(n.z, 1.0)) * n.w;
  }
  col += (noise(gl_FragCoord.xy) - 0.5) / 255.0;
  gl_FragColor = vec4(col, 1.0);
}
`;

/** Whether a GL renderer's name is a driver that draws on the CPU. */
export function softwareRenderer(name) {
  return /llvmpipe|softpipe|swiftshader|software rasterizer/i.test(String(name ?? ''));
}

function compile(gl, type, source) {
  const s = gl.createShader(type);
  gl.shaderSource(s, source);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) {
    const why = gl.getShaderInfoLog(s) || 'compile failed';
    gl.deleteShader(s);
    throw new Error(`shader: ${why.trim()}`);
  }
  return s;
}

/** The program and its inputs on context gl (again after a restore). */
function build(gl) {
  const program = gl.createProgram();
  const vs = compile(gl, gl.VERTEX_SHADER, VERTEX);
  const fs = compile(gl, gl.FRAGMENT_SHADER, FRAGMENT);
  gl.attachShader(program, vs);
  gl.attachShader(program, fs);
  gl.linkProgram(program);
  gl.deleteShader(vs);
  gl.deleteShader(fs);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(`shader: ${gl.getProgramInfoLog(program) || 'link failed'}`);
  const buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  const at = gl.getAttribLocation(program, 'a_at');
  gl.enableVertexAttribArray(at);
  gl.vertexAttribPointer(at, 2, gl.FLOAT, false, 0, 0);
  return {
    program,
    buffer,
    res: gl.getUniformLocation(program, 'u_res'),
    count: gl.getUniformLocation(program, 'u_count'),
    neb: gl.getUniformLocation(program, 'u_neb'),
    col: gl.getUniformLocation(program, 'u_col')
  };
}

/**
 * Sets the shader up on canvas: {gl, parts} when the GPU draws it, or
 * {error} saying why not (no context, a software renderer, a shader that
 * does not build). A refused context is let go at once. `gpu`: false when
 * the host knows GL draws on the CPU here; no context is asked for then, as
 * the page's WebGL may not say (WebKit gives every renderer one name).
 */
export function openShader(canvas, gpu = null) {
  if (gpu === false) return { error: 'software renderer: no GPU render node on this machine' };
  let gl = null;
  try {
    gl = canvas.getContext('webgl', {
      alpha: false,
      antialias: false,
      depth: false,
      stencil: false,
      powerPreference: 'low-power'
    });
  } catch {
    gl = null;
  }
  if (!gl) return { error: 'no WebGL context' };
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const renderer = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
  if (softwareRenderer(renderer)) {
    release({ gl });
    return { error: `software renderer ${renderer}` };
  }
  try {
    return { gl, parts: build(gl), renderer };
  } catch (e) {
    release({ gl });
    return { error: e.message };
  }
}

/** Builds the program again on a restored context; false when it fails. */
export function rebuild(shader) {
  try {
    shader.parts = build(shader.gl);
    return true;
  } catch {
    shader.parts = null;
    return false;
  }
}

const hex = (c, at) => parseInt(c.slice(at, at + 2), 16) / 255;

/**
 * Paints the background: `nebulae` as nebulaPlaces gives them (CSS pixels),
 * each at `strength`, on a canvas of device pixel ratio dpr.
 */
export function drawShader(shader, nebulae, strength, dpr) {
  const { gl, parts } = shader;
  if (!parts || gl.isContextLost()) return false;
  const w = gl.drawingBufferWidth;
  const h = gl.drawingBufferHeight;
  const n = Math.min(5, nebulae.length);
  const neb = new Float32Array(20);
  const col = new Float32Array(15);
  for (let i = 0; i < n; i++) {
    const nb = nebulae[i];
    neb.set([nb.x * dpr, nb.y * dpr, nb.r * dpr, strength], 4 * i);
    col.set([hex(nb.color, 1), hex(nb.color, 3), hex(nb.color, 5)], 3 * i);
  }
  gl.viewport(0, 0, w, h);
  gl.useProgram(parts.program);
  gl.uniform2f(parts.res, w, h);
  gl.uniform1i(parts.count, n);
  gl.uniform4fv(parts.neb, neb);
  gl.uniform3fv(parts.col, col);
  gl.drawArrays(gl.TRIANGLES, 0, 3);
  return true;
}

/** Lets the context go (the page leaves the map). */
export function release(shader) {
  const { gl, parts } = shader;
  if (!gl) return;
  if (parts && !gl.isContextLost()) {
    gl.deleteProgram(parts.program);
    gl.deleteBuffer(parts.buffer);
  }
  gl.getExtension('WEBGL_lose_context')?.loseContext();
  shader.parts = null;
}
