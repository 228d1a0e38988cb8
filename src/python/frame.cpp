// placeholder, replaced by the binding frame
