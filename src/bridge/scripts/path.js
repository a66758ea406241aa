Object.defineProperty(window.__BRIDGE_INTERNALS__.plugins, 'path', {
  value: { sep: __TEMPLATE_path_sep__, delimiter: __TEMPLATE_path_delimiter__ }
})
