-- Demo script framework module "bindings": records that it was loaded, in order.
table.insert(framework_loaded, "bindings")
return { name = "bindings" }
